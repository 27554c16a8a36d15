// Any bytes as a request to each of the five command methods; what they post
// is dropped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/commands/CommandHandlers.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

const std::set<std::string> versions = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};

// Builds the handlers once, on the first call, and hands out the same ones for each later input.
// The log capture is declared first so that it is in place before them and outlives them.
std::vector<std::shared_ptr<CGI_MethodHandler>>& handlers() {
  static ovk::log::CaptureForTest quiet;  // the refusals are logged
  static std::vector<std::shared_ptr<CGI_MethodHandler>> all = [] {
    // Answering true lets a handler go on to its success reply instead of the path for a refused
    // message.
    const MessagePoster drop = [](std::shared_ptr<Message>, const StoreStep&) { return true; };
    return std::vector<std::shared_ptr<CGI_MethodHandler>>{
        std::make_shared<CGI_MethodHandlerToggleDebugMode>(versions, drop),
        std::make_shared<CGI_MethodHandlerStartVisualConfirmation>(
            versions, [] { return std::optional<std::map<int, bool>>({{1, true}, {2, false}}); }, drop),
        std::make_shared<CGI_MethodHandlerStopVisualConfirmation>(versions, drop),
        std::make_shared<CGI_MethodHandlerSendAlarm>(versions, drop),
        std::make_shared<CGI_MethodHandlerSendCount>(versions, drop)};
  }();
  // Emptied on each call, or the captured lines would pile up over a long run.
  quiet.clear();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built with an explicit size, because the input has no terminator and may hold zero bytes.
  const std::string request(reinterpret_cast<const char*>(data), size);
  for (const auto& handler : handlers()) handler->handle(request);
  return 0;
}
