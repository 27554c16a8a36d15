// Any bytes as the "params" of a method that stores a document (the first
// byte picks setConfiguration, setData, setFeatureFlags or
// setMetadataOverlayOptions) on a simulated device: whatever a method
// accepts must read back from its file, by the program's JSON readers, and
// "getData" and "getConfiguration" must answer data or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/handlers/ConfigurationHandlers.h"
#include "api/handlers/SettingsHandlers.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "config/FuzzParser.h"
#include "ovk/JsonDepth.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

struct Device {
  Device() { std::filesystem::create_directories(root.at(localDataPath)); }
  ovk::log::CaptureForTest log;  // the refusals would flood the output
  ovk::testing::TempDeviceRoot root;
  ConfigParser parser = makeFuzzParser();
  MessagePoster post = [](std::shared_ptr<Message>, const StoreStep& store) { return !store || store(); };
};

bool answersDataOrError(const std::string& reply) {
  const Json::Ptr document = Json::decode(reply.c_str());
  return json_object_get(document.get(), "data") != nullptr || json_object_get(document.get(), "error") != nullptr;
}

// The stored text reads back with both JSON libraries the program reads it with.
bool readsBack(const std::optional<std::string>& text) {
  if (!text || !Json::decode(text->c_str())) return false;
  try {
    ovk::parseJsonWithDepthLimit(*text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device device;
  if (size == 0) return 0;
  const std::string params(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string request = R"({"apiVersion": "1.6", "context": "f", "method": "m", "params": )" + params + "}";
  std::string path;
  std::string reply;
  switch (data[0] % 4) {
    case 0:
      path = configFilePath;
      reply = CGI_MethodHandlerSetConfig(supportedApiVersions, path, device.parser, nullptr, device.post).handle(request);
      break;
    case 1:
      path = dataFilePath;
      reply = CGI_MethodHandlerSetData(supportedApiVersions, path).handle(request);
      break;
    case 2:
      path = featureFlagsFilePath;
      reply = CGI_MethodHandlerSetFeatureFlags(supportedApiVersions, path).handle(request);
      break;
    default:
      path = metadataOverlayOptionsFilePath;
      reply = CGI_MethodHandlerSetMetadataOverlayOptions(supportedApiVersions, path, nullptr, device.post)
                  .handle(request);
  }
  if (!answersDataOrError(reply)) std::abort();
  const Json::Ptr answer = Json::decode(reply.c_str());
  if (json_object_get(answer.get(), "data") != nullptr && !readsBack(device.root.readFile(path))) std::abort();
  const std::string get = R"({"apiVersion": "1.6", "context": "f", "method": "m"})";
  if (!answersDataOrError(CGI_MethodHandlerGetData(supportedApiVersions, dataFilePath).handle(get))) std::abort();
  if (!answersDataOrError(
          CGI_MethodHandlerGetConfig(supportedApiVersions, configFilePath, device.parser).handle(get))) {
    std::abort();
  }
  device.log.clear();
  return 0;
}
