/*
 * Decides for each system track which priority tags it gets and whether its radar track is
 * reported as an annotation. evaluateTrack looks at the sensors a track holds, repeats an earlier
 * automatic decision, and otherwise sends confirmed tracks to the radar-only or video-only rules.
 * The reasons are added up into one number tag: 1 fused, 2 outside video range, 4 outside radar
 * range, 16 long-lived, 32 travelled. The memory between calls, such as the reason flags, the
 * count of missed video frames and the annotated radar ids, lives in the SystemTrack. Apart from
 * that, TrackedOdMotionAnalyzer keeps a short position history per id and tells whether the object
 * has moved.
 */
#include "radar/priority/DetectionPriority.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <locale>
#include <sstream>

#include "ovk/sys/Clock.h"

namespace scw::RadarVideoFusion {

namespace {

// The match is exact, including case. Any other name counts as no vehicle, and
// outsideRadarDetectionRange then applies the human limit or none at all.
bool isVehicleClass(const std::string& name) {
  static const std::set<std::string> vehicles = {"car", "truck", "bus", "motorcycle_bicycle", "vehicle_other", "bike"};
  return vehicles.count(name) > 0;
}

}  // namespace

namespace VODAnnotation {

VODAnnotationClient::VODAnnotationClient() : enabled(calledFromSCW()), socket(socketPath) {}

VODAnnotationClient& VODAnnotationClient::getInstance() {
  // Built at the first call, so the check in the constructor runs once per process and its result
  // holds for all later annotations.
  static VODAnnotationClient client;
  return client;
}

std::string formatAnnotation(int radarId, const std::string& type, const Eigen::Vector4d& box, int64_t milliseconds) {
  std::ostringstream out;
  // The global locale could write 0.5 as 0,5 or group the digits of an id, which would break the
  // number list. Box values keep the stream's default six significant digits, so 0.12345678 is
  // written as 0.123457.
  out.imbue(std::locale::classic());
  out << "{\"id\":" << radarId << ",\"type\":\"" << type << "\",\"bbox\":[" << box[0] << ',' << box[1] << ','
      << box[2] << ',' << box[3] << "],\"timestamp\":" << milliseconds << '}';
  return out.str();
}

}  // namespace VODAnnotation

DetectionPriority::DetectionPriority(const Config& config) : config(config) {}

void DetectionPriority::setupCamera(std::shared_ptr<Camera> camera) { sceneConditions.setupCamera(std::move(camera)); }

void DetectionPriority::updateSNRBlock() { sceneConditions.updateSNRBlock(); }

// The order of the checks matters. The annotation comes first, so a fused track is reported even
// while unconfirmed or when it is already automatic. The stored reasons come next, so a track once
// marked automatic stays so even if it later loses its confirmation.
std::set<std::string> DetectionPriority::evaluateTrack(SystemTrack& st) {
  std::set<std::string> tags;
  const bool video = st.hasTracks(Source::Video);
  const bool radar = st.hasTracks(Source::Radar);
  if (video && radar) {
    tags.insert("minimizeFalseAlarms");
    sendAnnotation(st, st.firstSensorTrack(Source::Video)->getClassName());
    tags.insert("maximizeDetections");
  } else if (video || radar) {
    tags.insert("maximizeDetections");
  }

  // Once automatic, always automatic.
  if (st.priorityConfirmedFused || st.priorityOutsideVideoRange || st.priorityOutsideRadarRange ||
      st.priorityLongLived || st.priorityTravelled) {
    // Only the stored reasons are added, for example 2 + 32 = 34 for a track that was outside
    // video range and had travelled. Since the function returns here, no reason is added later: a
    // radar-only track that became automatic keeps its number after it is fused.
    const int code = 1 * st.priorityConfirmedFused + 2 * st.priorityOutsideVideoRange +
                     4 * st.priorityOutsideRadarRange + 16 * st.priorityLongLived + 32 * st.priorityTravelled;
    tags.insert(std::to_string(code));
    tags.insert("automatic");
    return tags;
  }
  if (!st.isConfirmed) {
    tags.insert("0");
    return tags;
  }
  const double age = st.timestamp - st.startTime;
  const double distance = st.getTravelledDistanceInImagePlane();
  if (video && radar) {
    tags.insert("automatic");
    st.priorityConfirmedFused = true;
    tags.insert("1");
    return tags;
  }
  if (radar) {
    evaluateRadarOnly(st, age, distance, tags);
    return tags;
  }
  if (video) {
    evaluateVideoOnly(st, age, distance, tags);
    return tags;
  }
  tags.insert("0");
  return tags;
}

// Missed video frames block the reasons video should have seen.
void DetectionPriority::evaluateRadarOnly(SystemTrack& st, double age, double distance, std::set<std::string>& tags) {
  const Config::PriorityConfig& p = config.priorityConfig;
  // Counted before the checks below, so the current frame already weighs in them. Frames in which
  // video could not be expected to see the object do not count against it.
  if (sceneConditions.hasGoodVideoConditions(st)) ++st.videoMissCount;
  const bool outside =
      outsideVideoDetectionRange(st) && !blockedByNoVideoDetection(st, p.nVideoFramesMissedLimitHigh);
  if (outside) {
    tags.insert("automatic");
    st.priorityOutsideVideoRange = true;
  }
  const bool longLived = age > p.longlivedLimit && !blockedByNoVideoDetection(st, p.nVideoFramesMissedLimitHigh);
  if (longLived) {
    tags.insert("automatic");
    st.priorityLongLived = true;
  }
  const bool travelled =
      distance > p.travelledDistanceLimit && !blockedByNoVideoDetection(st, p.nVideoFramesMissedLimitLow);
  if (travelled) {
    tags.insert("automatic");
    st.priorityTravelled = true;
  }
  // Uses the plain age and distance, not the results above, so a track whose reasons were blocked
  // by missed video frames is still annotated.
  if (age > p.longlivedLimit || distance > p.travelledDistanceLimit) sendAnnotation(st, "unknown");
  tags.insert(std::to_string(2 * outside + 16 * longLived + 32 * travelled));
}

// Unlike the radar-only rules, nothing here is blocked by missed frames, and no annotation is sent
// because there is no radar id to report.
void DetectionPriority::evaluateVideoOnly(SystemTrack& st, double age, double distance, std::set<std::string>& tags) {
  const Config::PriorityConfig& p = config.priorityConfig;
  const bool outside = outsideRadarDetectionRange(st);
  if (outside) {
    tags.insert("automatic");
    st.priorityOutsideRadarRange = true;
  }
  const bool longLived = age > p.longlivedLimit;
  if (longLived) {
    tags.insert("automatic");
    st.priorityLongLived = true;
  }
  const bool travelled = distance > p.travelledDistanceLimit;
  if (travelled) {
    tags.insert("automatic");
    st.priorityTravelled = true;
  }
  tags.insert(std::to_string(4 * outside + 16 * longLived + 32 * travelled));
}

void DetectionPriority::sendAnnotation(SystemTrack& st, std::string type) {
  const auto& radarTracks = st.sensorTracks.at(Source::Radar);
  if (!config.priorityConfig.autoAnnotationEnabled || radarTracks.empty()) return;
  const int radarId = radarTracks.begin()->second->id;
  // Each radar id is reported at most once per system track. The id is recorded before the client
  // is asked whether it is enabled, so it counts as done even when nothing is sent.
  if (std::find(st.annotatedRadarIds.begin(), st.annotatedRadarIds.end(), radarId) != st.annotatedRadarIds.end()) {
    return;
  }
  st.annotationType = type;
  st.annotatedRadarIds.push_back(radarId);
  const Eigen::Vector4d box = st.box;
  // Wall-clock time, unlike the steady scene times of the tracks. The division drops the fraction:
  // 1999999 ns give 1 ms.
  const int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::systemNow().time_since_epoch()).count() /
      1000000;
  const auto& client = VODAnnotation::VODAnnotationClient::getInstance();
  if (!client.isEnabled()) return;
  client.send(VODAnnotation::formatAnnotation(radarId, type, box, milliseconds));
}

bool DetectionPriority::outsideVideoDetectionRange(const SystemTrack& st) const {
  // The larger limit decides, so the box must be tall enough for both. With limits 0.15 and 0.05,
  // a box[3] of 0.2 is halved to 0.1 and counts as outside.
  const float limit = std::max(config.priorityConfig.kinetHeightFractionLimit, config.priorityConfig.vodHeightFractionLimit);
  return limit > st.box[3] * 0.5;
}

bool DetectionPriority::outsideRadarDetectionRange(const SystemTrack& st) const {
  if (st.hasTracks(Source::Radar)) return false;
  const Track* video = st.firstSensorTrack(Source::Video);
  if (video == nullptr) return false;
  const std::string name = video->getClassName();
  // Stays in force for classes without a limit of their own, so they never count as outside for
  // any finite value. For a human limit of 15, a state[4] of 20 does.
  double limit = DBL_MAX;
  if (isVehicleClass(name)) {
    limit = config.priorityConfig.radarFarLimitVehicle;
  } else if (name == "human") {
    limit = config.priorityConfig.radarFarLimitHuman;
  }
  return limit < video->state[4];
}

bool DetectionPriority::blockedByNoVideoDetection(const SystemTrack& st, int limit) const {
  // The limit itself is still allowed: with a limit of 3, three misses pass and the fourth blocks.
  return limit < st.videoMissCount;
}

TrackedOdMotionAnalyzer::TrackedOdMotionAnalyzer(const Config& config) : config(config) {}

bool TrackedOdMotionAnalyzer::updateAndCheckMotion(int id, double x, double y) {
  const Config::ModuleConfig& m = config.moduleConfig;
  const auto found = histories.find(id);
  if (found == histories.end()) {
    // The first position of an id can show no motion, so the answer is false whatever minimum
    // length is configured. The cap on the number of histories is checked only here, where one is
    // added.
    histories[id].emplace_back(x, y);
    if (histories.size() > maxHistories) histories.erase(histories.begin());
    return false;
  }
  auto& history = found->second;
  history.emplace_back(x, y);
  // One position is added and at most one removed per call, which holds the length at the maximum.
  // A negative setting is raised to 0 first, since the cast would turn -1 into a huge size. With a
  // maximum of 0 the history is now empty, and the next check returns before front and back are
  // used.
  if (history.size() > static_cast<size_t>(std::max(m.trackedOdMotionAnalyzerMaxHistoryLength, 0))) history.pop_front();
  if (history.empty() || history.size() < static_cast<size_t>(std::max(m.trackedOdMotionAnalyzerMinHistoryLength, 0))) {
    return false;
  }
  // Straight distance between the oldest and newest kept positions, not the path length: from
  // (0,0) over (1,1) to (3,4) gives 5, and walking out and back gives 0. A distance equal to the
  // threshold is not motion.
  const double moved = std::hypot(history.back().first - history.front().first,
                                  history.back().second - history.front().second);
  return moved > m.trackedOdMotionAnalyzerDistanceThreshold;
}

}  // namespace scw::RadarVideoFusion
