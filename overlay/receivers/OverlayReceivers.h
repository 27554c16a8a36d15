// The receivers of the overlays and visual confirmation that the receiver
// factory creates, and the styling factory they are built from. Besides the
// stream-drawer adapter (its own header) they take every message and do
// nothing with it yet.
#pragma once

#include <memory>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "overlay/receivers/PluginAdapter.h"
#include "overlay/receivers/StreamDrawerAdapter.h"

namespace scw {

class VisualConfirmationStyling {
 public:
  virtual ~VisualConfirmationStyling() = default;
};

class VisualConfirmationIconFactory {
 public:
  explicit VisualConfirmationIconFactory(bool allIcons) : allIcons(allIcons) {}
  virtual ~VisualConfirmationIconFactory() = default;
  const bool allIcons;
};

// Builds the styling and the icon factories of visual confirmation.
class VisualConfirmationStylingFactory {
 public:
  // allIcons: draw every icon, not only those of the light model.
  explicit VisualConfirmationStylingFactory(bool allIcons) : allIcons_(allIcons) {}
  virtual ~VisualConfirmationStylingFactory() = default;

  virtual std::unique_ptr<VisualConfirmationStyling> createVisualConfirmationStyling();
  virtual std::unique_ptr<VisualConfirmationIconFactory> createVisualConfirmationIconFactory();
  virtual std::unique_ptr<VisualConfirmationIconFactory> createVisualConfirmationAllIconsFactory();

 private:
  const bool allIcons_;
};

class VisualConfirmationSvgSerializer {
 public:
  VisualConfirmationSvgSerializer(std::unique_ptr<VisualConfirmationStyling> styling,
                                  std::unique_ptr<VisualConfirmationIconFactory> icons,
                                  std::unique_ptr<VisualConfirmationIconFactory> allIcons);

 private:
  std::unique_ptr<VisualConfirmationStyling> styling_;
  std::unique_ptr<VisualConfirmationIconFactory> icons_;
  std::unique_ptr<VisualConfirmationIconFactory> allIcons_;
};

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

class VisualConfirmationHandler : public MessageReceiver {
 public:
  VisualConfirmationHandler(ParamSnapshot<VideoCapabilities, ApplicationCapabilities> params, int eventTimeoutMs,
                            std::unique_ptr<VisualConfirmationSvgSerializer> serializer);
  void receive(std::shared_ptr<Message> message) override;

 private:
  const ParamSnapshot<VideoCapabilities, ApplicationCapabilities> params_;
  [[maybe_unused]] const int eventTimeoutMs_;
  const std::unique_ptr<VisualConfirmationSvgSerializer> serializer_;
};

}  // namespace scw
