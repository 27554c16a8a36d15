// Any bytes as the body of an HTTP API request, through the request callback
// with the catch-all handler and a handler that reads the whole request.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "api/cgi/CGI_Handler.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

const std::set<std::string> versions = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};

class ParamsHandler : public CGI_MethodHandler {
 public:
  ParamsHandler() : CGI_MethodHandler("setData", versions) {}
  std::string handle(const std::string& request) override {
    const CGI_ParsedRequest parsed = parseRequest(request);
    if (!parsed.supported) return errorReply(parsed, fallbackVersion(parsed), 512);
    char* params = json_dumps(parsed.params(), JSON_REAL_PRECISION(4));
    const std::string data = params != nullptr ? params : "{}";
    free(params);
    return dataReply(parsed, data);
  }
};

// The version warnings would flood the output; cleared after each input.
ovk::log::CaptureForTest& quietLog() {
  static ovk::log::CaptureForTest capture;
  return capture;
}

bool setUp() {
  quietLog();
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<ParamsHandler>());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  // The endpoint hands over a NUL-terminated text.
  const std::string body(reinterpret_cast<const char*>(data), size);
  GOutputStream* output = g_memory_output_stream_new_resizable();
  CGI_Handler::onRequest(nullptr, "/", body.c_str(), nullptr, output);
  g_object_unref(output);
  quietLog().clear();
  return 0;
}
