/*
 * Turns the detector's information into plain maps and derives from them the supported classes,
 * their attributes and their thresholds. getVodInfoUsingOvk runs readVodInfo through retryVodInfo,
 * which waits for a detector that has nothing to offer yet. The queries work on the VodInfo passed
 * in and keep no state, so their order does not matter.
 */
#include "trackmerge/tracking/ClassInformation.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "ovk/sys/Clock.h"

namespace trackmerge {

const std::set<std::string> knownClassNames = {
    "vehicle", "bike",          "bus",        "car",        "motorcycle_bicycle", "human",
    "truck",   "vehicle_other", "human_face", "license_plate", "human_head",
};

namespace {

constexpr int kAttempts = 10;

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // may hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

VodInfo readVodInfo() { return toVodInfo(ovk::VOD::getDetectorInformation()); }

VodInfo toVodInfo(const ovk::VOD::DetectorInformation& information) {
  VodInfo info;
  for (const auto& [name, calibrations] : information.getCalibrationsContainer()) {
    // The lookup creates the entry, so a class without calibrations is still listed, with no
    // points.
    std::vector<PrecisionRecallPoint>& points = info.classes[name];
    for (const ovk::VOD::Calibration& c : calibrations) points.push_back({c.threshold, c.precision, c.recall});
  }
  info.attributes = information.getObjectVariants();
  return info;
}

VodInfo getVodInfoUsingOvk() { return retryVodInfo(readVodInfo); }

VodInfo retryVodInfo(const std::function<VodInfo()>& reader) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    VodInfo info = reader();
    if (!info.classes.empty() && !info.attributes.empty()) return info;
    // No wait follows the last read: ten reads have nine pauses, 900 ms in all.
    if (attempt < kAttempts) ovk::clock::sleepFor(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(fmt::format("No supported VOD classes found after retrying {} times", kAttempts));
}

std::set<std::string> getSupportedKnownClasses(const VodInfo& info) {
  std::set<std::string> supported;
  for (const std::string& name : knownClassNames) {
    if (info.classes.count(name) != 0) supported.insert(name);
  }
  return supported;
}

ClassAttributeMap getClassAttributeMap(const VodInfo& info) {
  ClassAttributeMap map;
  for (const auto& [detectorClass, attributes] : info.attributes) {
    for (const std::string& known : knownClassNames) {
      if (!equalIgnoringCase(known, detectorClass)) continue;
      // emplace keeps an existing entry. With "human_face" and "human_head" both present, the map
      // order brings the face first and the head's attributes are dropped.
      map.emplace(known == "human_head" ? "human_face" : known, attributes);
      break;
    }
  }
  return map;
}

std::map<std::string, float> getClassThresholds(const VodInfo& info) {
  const PrecisionRecallCurveMap curves(info.classes);
  std::map<std::string, float> precisions;
  for (const auto& entry : info.classes) precisions[entry.first] = 93.0f;
  return getClassThresholds(curves, precisions);
}

}  // namespace trackmerge
