// libFuzzer target: the "channel" option of a stream the metadata streaming
// service opens, as it reaches the stream client. Any text is taken or
// refused; nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/datapush/datapush_control.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/OnvifClient.h"

namespace {

class Producer {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The start requests of accepted streams go out on a bus without receivers.
  static const bool started = [] {
    trackmerge::Channel::start(-1, trackmerge::OverflowPolicy::DropNewMessage);
    std::atexit([] { trackmerge::Channel::stop(); });
    return true;
  }();
  (void)started;
  datapush::resetForTest();
  trackmerge::OnvifClient client("fuzz", "fuzz", std::vector<int>{1, 2}, false, typeid(Producer),
                     [](bool) { return std::string("{}"); });
  if (!client.registerConnection()) return 0;
  datapush::openStreamForTest(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
