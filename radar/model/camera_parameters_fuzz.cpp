// Fuzzes the camera-parameter document of the radar transform service, and
// the camera it gives.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ovk/sys/Log.h"
#include "radar/model/Camera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Created once and kept across inputs, so it is emptied at the start of each run to stop
  // captured lines piling up.
  static ovk::log::CaptureForTest quiet;
  quiet.clear();
  // Rejected documents end in a std::exception and count as a normal outcome; another kind of
  // exception would escape and stop the fuzzer.
  try {
    const auto camera = scw::RadarVideoFusion::Camera::parse(
        JsonNode::fromString(std::string(reinterpret_cast<const char*>(data), size)));
    camera.getRangeToTarget(0.3, -0.4, 1.0);
    camera.getRangeToTargetUncertainty(-0.4, 1.0, 0.04);
    scw::RadarVideoFusion::Vector6 state;
    state << 0.1, 0.01, -0.2, 0.02, 10, 1;
    camera.cameraToPixels(state);
    camera.pixelsToCamera(state);
  } catch (const std::exception&) {
  }
  return 0;
}
