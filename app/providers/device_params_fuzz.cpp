// Fuzz target: the device's parameter values as the device reader parses
// them into video and radar sources. The input gives one value per line, to
// the parameters below in turn.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <sstream>
#include <string>

#include "app/providers/Setstore.h"
#include "ovk/sys/Log.h"

namespace {

const char* const kParameters[] = {
    "root.Properties.EmbeddedDevelopment.RuleEngine.MultiConfiguration",
    "root.ImageSource.NbrOfSources",
    "root.Properties.Radar.VideoFusion",
    "root.ImageSource.I0.AutoRotationEnabled",
    "root.ImageSource.I0.AutoRotation",
    "root.ImageSource.I0.Rotation",
    "root.ImageSource.I1.Rotation",
    "root.ImageSource.I0.Sensor.AspectRatio",
    "root.ImageSource.I1.Sensor.AspectRatio",
    "root.Properties.Image.I0.Resolution",
    "root.Properties.Image.I1.Resolution",
    "root.Properties.Image.Resolution",
    "root.ImageSource.I0.Name",
    "root.Properties.PTZ.PTZ",
    "root.ImageSource.I0.CameraTiltOrientation",
};

class LinesReader : public scw::SetstoreReader {
 public:
  explicit LinesReader(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::string readString(const std::string& name) const override {
    auto found = values_.find(name);
    return found == values_.end() ? "" : found->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ovk::log::CaptureForTest quiet;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::map<std::string, std::string> values;
  std::string line;
  for (const char* name : kParameters) {
    if (!std::getline(lines, line)) break;
    values[name] = line;
  }
  const LinesReader reader(std::move(values));
  const scw::SetstoreDeviceInfo info(reader);
  // A value that does not parse ends start-up with an exception; that is
  // the reader's answer, not a fault.
  try {
    (void)info.getVideoSources();
    (void)info.getRadarSources();
  } catch (const std::exception&) {
  }
  return 0;
}
