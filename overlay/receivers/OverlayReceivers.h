// The receivers of the overlays and visual confirmation that the receiver
// factory creates, and the styling factory visual confirmation is built from.
// Until the overlays arrive the other receivers take every message and do
// nothing with it.
#pragma once

#include <memory>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "overlay/svg/VisualConfirmationStyling.h"
#include "overlay/svg/VisualConfirmationSvgSerializer.h"
#include "overlay/vconf/VisualConfirmationHandler.h"

namespace scw {

// Takes every message and does nothing with it (next-generation mode).
class IgnoringAdapter : public MessageReceiver {
 public:
  explicit IgnoringAdapter(const std::string& name) : MessageReceiver(name) {}
  void receive(std::shared_ptr<Message>) override {}
};

class NextGenAdapter : public IgnoringAdapter {
 public:
  explicit NextGenAdapter(const std::string& name) : IgnoringAdapter(name) {}
};

class VisualConfirmationAdapter : public IgnoringAdapter {
 public:
  explicit VisualConfirmationAdapter(const std::string& name) : IgnoringAdapter(name) {}
};

class OverlayAdapter : public IgnoringAdapter {
 public:
  explicit OverlayAdapter(const std::string& name) : IgnoringAdapter(name) {}
};

class PluginAdapter : public MessageReceiver {
 public:
  PluginAdapter();
  void receive(std::shared_ptr<Message> message) override;
};

class StreamDrawerAdapter : public MessageReceiver {
 public:
  StreamDrawerAdapter(const std::string& visualLogConfigPath, bool allIcons, ParamSnapshot<VideoCapabilities> params);
  void receive(std::shared_ptr<Message> message) override;

  bool allIcons() const { return allIcons_; }

 private:
  const std::string visualLogConfigPath_;
  const bool allIcons_;
  const ParamSnapshot<VideoCapabilities> params_;
};

}  // namespace scw
