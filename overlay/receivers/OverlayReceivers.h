// The receivers of the overlays and visual confirmation that the receiver
// factory creates: the stream-drawer and plug-in adapters (their own
// headers), visual confirmation, and the inert next-generation receivers.
#pragma once

#include <memory>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "overlay/svg/VisualConfirmationStyling.h"
#include "overlay/svg/VisualConfirmationSvgSerializer.h"
#include "overlay/vconf/VisualConfirmationHandler.h"
#include "overlay/receivers/PluginAdapter.h"
#include "overlay/receivers/StreamDrawerAdapter.h"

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

}  // namespace scw
