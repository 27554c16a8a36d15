/*
 * Fills and reads the two messages that carry counting and occupancy results, and picks the best
 * label of a counted object. Each kind of result has its own map keyed by scenario id, and a
 * setter touches just its own map. The count objects decide which scenarios a message lists: an id
 * given only counts, a stamp or a status is not reported as present. The optional getters answer
 * an absent id with an empty optional instead of throwing, and the two shared helpers serve both
 * messages.
 */
#include "counting/scene/CountingScene.h"

namespace scw {

namespace {

// std::map iterates in key order, so the ids come out ascending and without duplicates.
template <typename Value>
std::vector<int> keysOf(const std::map<int, Value>& byId) {
  std::vector<int> ids;
  ids.reserve(byId.size());
  for (const auto& entry : byId) ids.push_back(entry.first);
  return ids;
}

// An id that is absent and an id stored with an empty optional read the same.
template <typename Value>
std::optional<Value> storedOptional(const std::map<int, std::optional<Value>>& byId, int scenarioId) {
  // find() rather than operator[], which would insert an entry and cannot be called on a const
  // map. The value is returned as a copy, independent of the message.
  const auto it = byId.find(scenarioId);
  if (it == byId.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The parameters share their names with the members, so inside each initializer's parentheses the
// name means the parameter. The polygon parameter is moved from here: code added to the body would
// see the emptied parameter under that name, not the member. The flags are matched by name, but
// callers pass them by position, and two adjacent bools swapped by mistake still compile.
CountSceneObject::CountSceneObject(ovk::Geometry::Polygon polygon, ovk::Geometry::PointType<float> velocity,
                                   const std::map<std::string, float>& classifications, int id,
                                   const AlarmDetectionState& state, bool passthroughReached, bool isConfident,
                                   bool isCounted, bool isVisible, const std::vector<TrailEntry>& trail)
    : polygon(std::move(polygon)),
      velocity(velocity),
      classifications(classifications),
      id(id),
      alarmDetectionState(state),
      isConfident(isConfident),
      passthroughReached(passthroughReached),
      isCounted(isCounted),
      isVisible(isVisible),
      trail(trail) {}

std::pair<std::string, float> CountSceneObject::getClassification() const {
  std::pair<std::string, float> best{"", 0.0f};
  // The flag lets the first label win whatever its score, so a map holding only {"car": -0.5}
  // gives ("car", -0.5) and not the empty label. With {"bus": 0.4, "car": 0.7, "van": 0.7}, bus is
  // taken first, car replaces it, and van does not exceed 0.7, so car is returned.
  bool first = true;
  // Only a strictly greater score replaces: ties keep the alphabetically first.
  for (const auto& [label, score] : classifications) {
    if (first || score > best.second) best = {label, score};
    first = false;
  }
  return best;
}

// The constructor hands this string to the base class, so a message must not be built by a static
// initializer of another source file, which may run before this one.
const std::string CrosslineCountingSceneMessage::type = "crosslineCountingScene";

CrosslineCountingSceneMessage::CrosslineCountingSceneMessage(int deviceNbr, const long long& timestamp)
    : Message(type), deviceNbr_(deviceNbr), timestamp_(timestamp) {}

CrosslineCountingSceneMessage::~CrosslineCountingSceneMessage() = default;

void CrosslineCountingSceneMessage::setCountObjects(int scenarioId, std::vector<CountSceneObject> objects) {
  // Storing an empty vector still makes the scenario present; a scenario without objects in the
  // scene has to be set this way to appear in getScenarioIds().
  objects_.insert_or_assign(scenarioId, std::move(objects));
}

void CrosslineCountingSceneMessage::setAccumulatedCounts(int scenarioId, std::map<std::string, int> counts) {
  accumulatedCounts_[scenarioId] = std::move(counts);
}

void CrosslineCountingSceneMessage::setEventInterval(int scenarioId, std::optional<EventIntervalData> interval) {
  // Passing an empty optional overwrites an earlier interval, which withdraws it from the message.
  eventInterval_[scenarioId] = std::move(interval);
}

void CrosslineCountingSceneMessage::setSegments(int scenarioId, std::vector<ovk::Geometry::Polyline> segments) {
  segments_[scenarioId] = std::move(segments);
}

void CrosslineCountingSceneMessage::setAlarmDirection(int scenarioId, FenceAlarmDirection direction) {
  alarmDirection_[scenarioId] = direction;
}

void CrosslineCountingSceneMessage::setLastCountReset(int scenarioId, long unixSeconds) {
  // The getter for a single id uses at(), so a reader must know that this was set for the scenario
  // or be ready for the exception.
  lastCountReset_[scenarioId] = unixSeconds;
}

void CrosslineCountingSceneMessage::setStamp(int scenarioId, CountingStamp stamp) {
  stamps_[scenarioId] = stamp;
}

std::optional<CountingStamp> CrosslineCountingSceneMessage::getStamp(int scenarioId) const {
  const auto it = stamps_.find(scenarioId);
  if (it == stamps_.end()) return std::nullopt;
  return it->second;
}

std::vector<int> CrosslineCountingSceneMessage::getScenarioIds() const { return keysOf(objects_); }

// An empty result means that no direction was set, which keeps it distinct from every real
// direction.
std::optional<FenceAlarmDirection> CrosslineCountingSceneMessage::getAlarmDirection(int scenarioId) const {
  const auto it = alarmDirection_.find(scenarioId);
  if (it == alarmDirection_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::reference_wrapper<const std::vector<ovk::Geometry::Polyline>>>
CrosslineCountingSceneMessage::getSegments(int scenarioId) const {
  const auto it = segments_.find(scenarioId);
  if (it == segments_.end()) return std::nullopt;
  // Wraps a reference to avoid copying the polylines. It points into this message, so the reader
  // must keep the message alive while using it, and a later setSegments() for the same id changes
  // what it refers to.
  return std::cref(it->second);
}

std::optional<EventIntervalData> CrosslineCountingSceneMessage::getEventInterval(int scenarioId) const {
  return storedOptional(eventInterval_, scenarioId);
}

const std::string OccupancyInAreaSceneMessage::type = "occupancyInAreaScene";

OccupancyInAreaSceneMessage::OccupancyInAreaSceneMessage(int deviceNbr, long long timestamp)
    : Message(type), deviceNbr_(deviceNbr), timestamp_(timestamp) {}

OccupancyInAreaSceneMessage::~OccupancyInAreaSceneMessage() = default;

// Takes an rvalue reference, unlike the crossline setter: a caller with a named vector has to move
// it explicitly or pass a copy.
void OccupancyInAreaSceneMessage::setCountObjects(int scenarioId, std::vector<CountSceneObject>&& objects) {
  objects_.insert_or_assign(scenarioId, std::move(objects));
}

void OccupancyInAreaSceneMessage::setOccupancies(int scenarioId, std::map<std::string, int> occupancies) {
  occupancies_[scenarioId] = std::move(occupancies);
}

void OccupancyInAreaSceneMessage::setIncludeArea(int scenarioId, ovk::Geometry::Polygon area) {
  // insert_or_assign does not require the polygon type to be default constructible, as operator[]
  // would.
  includeArea_.insert_or_assign(scenarioId, std::move(area));
}

void OccupancyInAreaSceneMessage::setAlarmStatus(int scenarioId, OccupancyInArea::AlarmStatus status) {
  alarmStatus_[scenarioId] = status;
}

void OccupancyInAreaSceneMessage::setAlarmProgress(int scenarioId, std::optional<float> progress) {
  // An empty progress is stored as an entry, yet getAlarmProgress() reports it just like an id
  // that was never set.
  alarmProgress_[scenarioId] = progress;
}

void OccupancyInAreaSceneMessage::setThresholdTypeAndLevel(
    int scenarioId, std::tuple<Config::OccupancyThresholdOperator, int> threshold) {
  thresholdTypeAndLevel_[scenarioId] = threshold;
}

void OccupancyInAreaSceneMessage::setEventInterval(int scenarioId,
                                                   std::optional<OccupancyInArea::EventIntervalData> interval) {
  eventInterval_[scenarioId] = std::move(interval);
}

void OccupancyInAreaSceneMessage::setStamp(int scenarioId, CountingStamp stamp) {
  stamps_[scenarioId] = stamp;
}

// Lists the keys of the count objects alone, so an id with only occupancies or an alarm status is
// left out.
std::vector<int> OccupancyInAreaSceneMessage::getScenarioIds() const { return keysOf(objects_); }

OccupancyInArea::AlarmStatus OccupancyInAreaSceneMessage::getAlarmStatus(int scenarioId) const {
  const auto it = alarmStatus_.find(scenarioId);
  // A stored disabled status and an absent id give the same answer; the caller cannot tell them
  // apart.
  return it == alarmStatus_.end() ? OccupancyInArea::AlarmStatus::disabled : it->second;
}

std::optional<float> OccupancyInAreaSceneMessage::getAlarmProgress(int scenarioId) const {
  return storedOptional(alarmProgress_, scenarioId);
}

std::optional<std::tuple<Config::OccupancyThresholdOperator, int>>
OccupancyInAreaSceneMessage::getThresholdTypeAndLevel(int scenarioId) const {
  const auto it = thresholdTypeAndLevel_.find(scenarioId);
  if (it == thresholdTypeAndLevel_.end()) return std::nullopt;
  // Operator and level travel together in one tuple, so a reader gets either both or neither.
  return it->second;
}

std::optional<OccupancyInArea::EventIntervalData> OccupancyInAreaSceneMessage::getEventInterval(
    int scenarioId) const {
  return storedOptional(eventInterval_, scenarioId);
}

std::optional<CountingStamp> OccupancyInAreaSceneMessage::getStamp(int scenarioId) const {
  const auto it = stamps_.find(scenarioId);
  if (it == stamps_.end()) return std::nullopt;
  return it->second;
}

}  // namespace scw
