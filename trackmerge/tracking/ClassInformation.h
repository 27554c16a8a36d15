// What the object detector offers, read with retries at start-up: its
// classes with their calibrations and, per class, the attributes and their
// values. The daemon subscribes only the classes it knows of these.
//
//   VodInfo info = getVodInfoUsingOvk();   // throws after 10 empty reads
//   std::set<std::string> classes = getSupportedKnownClasses(info);
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ovk/vod/Handler.h"
#include "trackmerge/tracking/PrecisionRecallCurve.h"

namespace trackmerge {

// The class names the daemon knows.
extern const std::set<std::string> knownClassNames;

struct VodInfo {
  // Lower-cased detector class name to its calibration points.
  std::map<std::string, std::vector<PrecisionRecallPoint>> classes;
  // Detector class name to attribute name to the attribute's value names.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> attributes;
};

using ClassAttributeMap = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The detector information through the framework; empty maps when the
// detector does not answer.
VodInfo readVodInfo();
// The same from information already read.
VodInfo toVodInfo(const ovk::VOD::DetectorInformation& information);
// retryVodInfo over readVodInfo.
VodInfo getVodInfoUsingOvk();
// Up to 10 reads, 100 ms apart, until one has both classes and attributes;
// then throws std::runtime_error.
VodInfo retryVodInfo(const std::function<VodInfo()>& reader);

// The known classes that the detector has.
std::set<std::string> getSupportedKnownClasses(const VodInfo& info);
// Per known class (matched ignoring case; "human_head" under "human_face")
// the detector's attributes; the first detector class to claim a key wins.
ClassAttributeMap getClassAttributeMap(const VodInfo& info);
// Per detector class the threshold for a precision of 93.
std::map<std::string, float> getClassThresholds(const VodInfo& info);

}  // namespace trackmerge
