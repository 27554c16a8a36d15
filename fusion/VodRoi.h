// The detector's region of interest for one camera: one upright box in the
// stream's orientation that covers every include area of the camera's
// scenarios (with a margin) and a band around every fence and counting line.
//
//   std::optional<ovk::Geometry::Box> roi = getVodRoi(configuration, video, device);
//
// Vertical margins scale with the source's sensor aspect ratio; every value
// is clamped into [-1, 1]. A camera no scenario uses gets the whole image.
#pragma once

#include <optional>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/Configuration.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

// None for a device that is not a camera. Throws std::runtime_error
// "Parameter value is unset: sensorAspectRatio" when the camera's source has
// no aspect ratio.
std::optional<ovk::Geometry::Box> getVodRoi(const Configuration& configuration,
                                            ParamSnapshot<VideoCapabilities> snapshot, Config::Device device);

// The include areas of the device's motion scenarios, then of its occupancy
// scenarios.
std::vector<ovk::Geometry::Polygon> gatherIncludeAreas(const Config::Scenarios& scenarios, const Config::Device& device);
// The fences of the device's fence scenarios, then its counting lines.
std::vector<ovk::Geometry::Polyline> gatherLines(const Config::Scenarios& scenarios, const Config::Device& device);

}  // namespace scw
