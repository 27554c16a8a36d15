// libFuzzer target: the detector information as the detection library
// delivers it, through the class information the daemon derives from it.
// A curve whose points are out of order may throw std::runtime_error;
// nothing else may go wrong.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "ovk/sys/Log.h"
#include "ovk/vod/Handler.h"
#include "schemas/video_object_detection.pb.h"
#include "trackmerge/tracking/ClassInformation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  ::VOD::DetectorInformation parsed;
  if (size > static_cast<size_t>(INT_MAX) || !parsed.ParseFromArray(data, static_cast<int>(size))) return 0;
  const trackmerge::VodInfo info = trackmerge::toVodInfo(ovk::VOD::DetectorInformation(parsed));
  trackmerge::getSupportedKnownClasses(info);
  trackmerge::getClassAttributeMap(info);
  try {
    trackmerge::getClassThresholds(info);
  } catch (const std::runtime_error&) {
  }
  quiet.clear();
  return 0;
}
