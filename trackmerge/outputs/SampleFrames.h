// Example messages announced with a broker channel ("sampleFrame"), so that a
// consumer sees the shape of what the channel carries before any scene: one
// invented object per class the detector offers, or a scene without objects.
//
//   std::string text = makeSampleFrame(bestSnapshotEnabledAtStartUp);
//   std::string empty = makeEmptySampleFrame();
#pragma once

#include <cstdint>
#include <string>

#include "ovk/geometry/Geometry.h"
#include "trackmerge/tracking/ClassInformation.h"
#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

// A 1 x 1 greyscale baseline JPEG as base64 text; stands for a snapshot crop.
extern const char* const kSampleImage;

// The running state of one makeSampleFrame call.
struct SampleObjectTemplate {
  ovk::Geometry::Polygon shape{std::vector<ovk::Geometry::PointType<float>>{}};
  std::int64_t timestamp = 0;  // microseconds
  int nextId = 101;
  float nextScore = 80.0f;
};

// Asks the detector for its classes (retrying, then throwing as
// getVodInfoUsingOvk does) and describes one object per class; every object
// carries kSampleImage when withSampleImage.
std::string makeSampleFrame(bool withSampleImage);
// The same over classes already read, in ascending class name.
std::string makeSampleFrame(const ClassAttributeMap& classes, bool withSampleImage);
// {"Object": [], "TimestampMono": ..., "UtcTime": ...}.
std::string makeEmptySampleFrame();
// One object of the class with its colour attributes; advances the template.
FusedSceneObject makeSampleObject(SampleObjectTemplate& sample, const std::string& className,
                                  const std::map<std::string, std::vector<std::string>>& attributes,
                                  bool withSampleImage);

}  // namespace trackmerge
