/*
 * Creates the styling and the icon factories of visual confirmation. The serializer takes
 * ownership of such objects, the handler in turn owns the serializer, and the handler ignores the
 * messages it receives.
 */
#include "overlay/receivers/OverlayReceivers.h"

#include <utility>

namespace scw {

std::unique_ptr<VisualConfirmationStyling> VisualConfirmationStylingFactory::createVisualConfirmationStyling() {
  return std::make_unique<VisualConfirmationStyling>();
}

std::unique_ptr<VisualConfirmationIconFactory> VisualConfirmationStylingFactory::createVisualConfirmationIconFactory() {
  return std::make_unique<VisualConfirmationIconFactory>(allIcons_);
}

std::unique_ptr<VisualConfirmationIconFactory>
VisualConfirmationStylingFactory::createVisualConfirmationAllIconsFactory() {
  // Passes true whatever allIcons_ holds, while createVisualConfirmationIconFactory follows the
  // flag, so the two results differ only when allIcons_ is false.
  return std::make_unique<VisualConfirmationIconFactory>(true);
}

// The three unique_ptrs are moved in, so the caller's pointers are null afterwards.
VisualConfirmationSvgSerializer::VisualConfirmationSvgSerializer(
    std::unique_ptr<VisualConfirmationStyling> styling, std::unique_ptr<VisualConfirmationIconFactory> icons,
    std::unique_ptr<VisualConfirmationIconFactory> allIcons)
    : styling_(std::move(styling)), icons_(std::move(icons)), allIcons_(std::move(allIcons)) {}

VisualConfirmationHandler::VisualConfirmationHandler(ParamSnapshot<VideoCapabilities, ApplicationCapabilities> params,
                                                     int eventTimeoutMs,
                                                     std::unique_ptr<VisualConfirmationSvgSerializer> serializer)
    : MessageReceiver("VisualConfirmationHandler"),
      params_(std::move(params)),
      eventTimeoutMs_(eventTimeoutMs),
      serializer_(std::move(serializer)) {}
void VisualConfirmationHandler::receive(std::shared_ptr<Message>) {}

}  // namespace scw
