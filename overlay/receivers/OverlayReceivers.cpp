#include "overlay/receivers/OverlayReceivers.h"

#include <utility>

namespace scw {

PluginAdapter::PluginAdapter() : MessageReceiver("PluginAdapter") {}
void PluginAdapter::receive(std::shared_ptr<Message>) {}

StreamDrawerAdapter::StreamDrawerAdapter(const std::string& visualLogConfigPath, bool allIcons,
                                         ParamSnapshot<VideoCapabilities> params)
    : MessageReceiver("StreamDrawerAdapter"),
      visualLogConfigPath_(visualLogConfigPath),
      allIcons_(allIcons),
      params_(std::move(params)) {}
void StreamDrawerAdapter::receive(std::shared_ptr<Message>) {}

}  // namespace scw
