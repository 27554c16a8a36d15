// Any bytes as the body of a "setClassificationThresholds" request, against
// a fusion file on a simulated device; whatever is stored must read back as
// a fusion document with a list of entries or null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "api/thresholds/ThresholdHandlers.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

const std::set<std::string> versions = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};
const std::string path = "/usr/local/packages/scenewatch/resources/fusion/default_config.json";
const std::string original =
    R"({"classificationAnalyzer": {"classScorePrecisionThresholds": []}, "tracker": {}})";

struct Device {
  Device() { root.writeFile(path, original); }
  ovk::log::CaptureForTest log;  // the refusals would flood the output
  ovk::testing::TempDeviceRoot root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device device;
  CGI_MethodHandlerSetClassificationsThresholds handler(versions, path);
  handler.handle(std::string(reinterpret_cast<const char*>(data), size));
  const nlohmann::json stored =
      nlohmann::json::parse(device.root.readFile(path).value_or(""), nullptr, false);
  const nlohmann::json& list = stored.at("classificationAnalyzer").at("classScorePrecisionThresholds");
  if (!list.is_null() && !list.is_array()) std::abort();
  for (const nlohmann::json& entry : list) {
    if (!entry.at("className").is_string() || !entry.at("precision").is_number_float()) std::abort();
  }
  device.root.writeFile(path, original);
  device.log.clear();
  return 0;
}
