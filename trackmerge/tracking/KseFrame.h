// One fused scene as a KSE frame and as the KSE text the broker publishes;
// the consolidation builds its observations with the same frame builder.
//
//   std::string text = toKseJson(scene, allAlternatives);  // {"frame":{...}}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trackmerge/kse/Kse.h"
#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

extern const std::map<std::string, kse::ObjectClassificationType> kseClassTypes;
extern const std::map<std::string, kse::ColorName> kseColorNames;

using TimeFormatter = std::function<std::string(std::int64_t)>;

// A percentage as a fraction rounded to 4 decimals.
double toKseScore(float percent);
kse::BoundingBox toKseBoundingBox(const ovk::Geometry::Polygon& polygon);
// Unknown names are logged and skipped; nothing known gives none.
std::optional<std::vector<kse::Color>> toKseColors(const std::vector<ClassScore>& candidates, bool allAlternatives);
// Throws std::runtime_error for a class name outside kseClassTypes.
kse::ObjectClassification toKseClassification(const FusedSceneObject& object, const std::string& className,
                                              bool allAlternatives, float percent);
kse::Frame toKseFrame(const FusedScene& scene, const TimeFormatter& formatTime, bool allAlternatives);
std::string toKseJson(const FusedScene& scene, bool allAlternatives);

}  // namespace trackmerge
