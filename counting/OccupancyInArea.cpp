/*
 * Counts the objects inside an area scene by scene and raises an alarm when their number meets a
 * threshold for long enough. analyzeImpl rebuilds the occupancy per class from scratch and passes
 * the results on to history and event intervals. getAlarmStatus later sums that occupancy and
 * hands it to ThresholdAlarm, which keeps the start of the delay between calls. Time moves the
 * alarm on only when someone asks for its status or progress.
 */
#include "counting/OccupancyInArea.h"

#include <algorithm>
#include <boost/date_time/posix_time/conversion.hpp>
#include <ctime>
#include <cstdint>

#include "counting/state/CountedClass.h"
#include "counting/state/CountingTime.h"
#include "scenarios/Scenario.h"

namespace scw {

namespace pt = boost::posix_time;

namespace {

constexpr long long kMicrosPerSecond = 1'000'000;

}  // namespace

ThresholdAlarm::ThresholdAlarm(bool enabled, int level, Config::OccupancyThresholdOperator op,
                               int triggerDelaySeconds)
    : enabled_(enabled), level_(level), thresholdOperator_(op), triggerDelaySeconds_(triggerDelaySeconds) {}

// Both comparisons are strict: with level 5, MoreThan needs 6 and LessThan needs 4, while 5 itself
// meets neither.
bool ThresholdAlarm::isThresholdReached(int count) const {
  switch (thresholdOperator_) {
    case Config::OccupancyThresholdOperator::MoreThan:
      return count > level_;
    case Config::OccupancyThresholdOperator::LessThan:
      return count < level_;
  }
  return false;
}

// Gives the status when it does not depend on the time, and empty when the delay has to decide.
// Clearing pending_ on the way makes a count that falls back start the whole delay anew next time.
std::optional<ThresholdAlarm::Status> ThresholdAlarm::settle(int count) {
  if (!enabled_) return disabled;
  if (!isThresholdReached(count)) {
    pending_ = false;
    return notReached;
  }
  if (triggerDelaySeconds_ == 0) {
    pending_ = false;
    return reached;
  }
  // Only a negative delay gets here, and it never alarms, even though the count meets the
  // threshold.
  if (static_cast<std::int64_t>(triggerDelaySeconds_) * kMicrosPerSecond < 1) {
    pending_ = false;
    return notReached;
  }
  return std::nullopt;
}

// The first call that finds the threshold met starts the delay and reports pending. With a delay
// of 10 seconds begun at 5,000,000, the status is reached from 15,000,000 on. pending_ stays set
// then, so the alarm holds until the count falls back.
ThresholdAlarm::Status ThresholdAlarm::getAlarmStatus(int count, long long now) {
  if (const auto settled = settle(count)) return *settled;
  if (pending_) return now - pendingSince_ >= triggerDelaySeconds_ * kMicrosPerSecond ? reached : pending;
  pendingSince_ = now;
  pending_ = true;
  return pending;
}

// Starts the same delay as getAlarmStatus if that has not happened yet, so both must be given
// times from the same clock. Empty means that no delay is running, which includes an alarm reached
// without delay.
std::optional<float> ThresholdAlarm::getAlarmProgress(int count, long long now) {
  if (settle(count)) return std::nullopt;
  if (!pending_) {
    pendingSince_ = now;
    pending_ = true;
    return 0.0f;
  }
  // Subtracted in 64 bits: as floats, months of monotonic microseconds lose the seconds.
  const std::int64_t delay = static_cast<std::int64_t>(triggerDelaySeconds_) * kMicrosPerSecond;
  const std::int64_t elapsed = now - pendingSince_;
  if (elapsed >= delay) return 1.0f;
  // With 4 of 10 seconds gone this gives 0.4. The lower bound matters when now lies before the
  // start of the delay.
  return std::clamp(static_cast<float>(elapsed) / static_cast<float>(delay), 0.0f, 1.0f);
}

// The subclass capability is read without a check, so it must be set; the scenario builder refuses
// an unset one beforehand.
OccupancyInAreaAnalysis::OccupancyInAreaAnalysis(const Config::OccupancyInAreaScenario& config,
                                                 const ovk::Geometry::Polygon& includeArea,
                                                 const std::set<std::string>& classes,
                                                 const ParamSnapshot<AnalyticsCapabilities>& capabilities,
                                                 OccupancyInAreaScenarioStateObject&& state,
                                                 const Config::OccupancyThreshold& threshold,
                                                 const std::vector<ovk::Geometry::Polygon>& excludeAreas)
    : OccupancyInAreaScenario(config, includeArea, std::move(state)),
      area_(config.id, includeArea, excludeAreas, ProtectionArea::Properties{}),
      subclassesAvailable_(capabilities.get<AnalyticsCapabilities>().subclassesAvailable.get()),
      alarm_(threshold.enabled, threshold.level, threshold.type, threshold.triggerDelay),
      visualLog_(makeVisualLog()) {
  // Each counted class starts at zero, so it is present before any object is seen. Configured
  // names that map to the same counted class share one entry.
  for (const std::string& name : classes) occupancies_[countedClassOf(name, subclassesAvailable_)] = 0;
}

std::vector<CountSceneObject> OccupancyInAreaAnalysis::analyzeImpl(const ParsedScene& scene) {
  return analyzeImpl(scene, utcTimeNow());
}

// No memory of earlier scenes enters the occupancy: an object counts in each scene in which it is
// inside the area and passes the filters.
std::vector<CountSceneObject> OccupancyInAreaAnalysis::analyzeImpl(const ParsedScene& scene, pt::ptime utcTime) {
  std::vector<CountSceneObject> results;
  results.reserve(scene.objects.size());
  VisualLog& log = *visualLog_;
  const bool drawing = log.isTagConsumed("scenario");
  if (drawing) {
    log.beginScene(scene.deviceNbr,
                   VisualLogTagBuilder().append("scenario").append("occupancyInArea").appendNumber(getId(), 2).str(),
                   scene.timestamp);
  }

  for (TrackingObject* object : scene.objects) {
    // Filters are updated for objects outside the area too, so their data is current when such an
    // object enters.
    for (auto& filter : filters_) filter->updateFilterData(*object);
    const bool triggered = area_.objectInAreaStatus(*object) == ProtectionArea::Result::InArea;
    const ovk::Geometry::Polygon& polygon = object->getPolygon();
    const bool filteredOut = anyFilterStops(filters_, *object);
    const AlarmDetectionState detection{triggered, filteredOut};
    // Passthrough is always false here, and the recently-counted flag simply tells whether the
    // object is alarming now. Visibility depends on the filters alone, so an object outside the
    // area can still be shown.
    results.emplace_back(
        ovk::Geometry::Polygon(polygon.getMinX(), polygon.getMaxX(), polygon.getMinY(), polygon.getMaxY()),
        object->getVelocity(), object->getClassifications(), object->getId(), detection, false,
        object->isConfident(), detection.isAlarming(), !filteredOut, object->getTrail().entries());
    if (drawing) {
      drawBlockedObject(log, *object, namesOfFiltersStopping(filters_, *object));
      drawTriggerBox(log, *object);
    }
  }
  if (drawing) {
    log.setActiveColor(ovk::Color::Red);
    log.setActiveName("include_area");
    // The area stays where it is: not moved on with the last object drawn.
    log.setActiveVelocity(0.0f, 0.0f);
    log.addPolygon(getIncludeArea());
    log.postScene();
  }

  OccupancyInAreaScenarioStateObject& state = getStateObject();
  // Comes first, so that occupancy, history and event intervals all work on the same reduced list.
  dropUncountable(results, subclassesAvailable_, getId());
  updateOccupancies(results);
  state.updateHistory(utcTime, results);
  state.updateEventIntervalCounts(utcTime, results);
  return results;
}

void OccupancyInAreaAnalysis::updateOccupancies(const std::vector<CountSceneObject>& objects) {
  // Counts are zeroed rather than erased, so a class with nobody left stays in the map with 0.
  for (auto& [label, count] : occupancies_) count = 0;
  for (const CountSceneObject& object : objects) {
    if (!object.alarmDetectionState.isAlarming()) continue;
    ++occupancies_[countedClassOf(object.getClassification().first, subclassesAvailable_)];
  }
}

// The threshold applies to all classes together: 2 humans and 3 vehicles make 5. The time is in
// microseconds, as the delay is compared in that unit.
OccupancyInArea::AlarmStatus OccupancyInAreaAnalysis::getAlarmStatus(long long time) {
  int total = 0;
  for (const auto& [label, count] : occupancies_) total += count;
  switch (alarm_.getAlarmStatus(total, time)) {
    case ThresholdAlarm::disabled:
      return OccupancyInArea::AlarmStatus::disabled;
    case ThresholdAlarm::notReached:
      return OccupancyInArea::AlarmStatus::notReached;
    case ThresholdAlarm::pending:
      return OccupancyInArea::AlarmStatus::pending;
    case ThresholdAlarm::reached:
      return OccupancyInArea::AlarmStatus::alarm;
  }
  // Reached only if the status is none of the four values handled above.
  throw std::runtime_error("invalid alarm status for scenario " + std::to_string(getId()));
}

// Works on the caller's count, not on the stored occupancy. A count that misses the threshold also
// cancels the delay that getAlarmStatus relies on.
std::optional<float> OccupancyInAreaAnalysis::getAlarmProgress(int count, long long time) {
  return alarm_.getAlarmProgress(count, time);
}

std::tuple<Config::OccupancyThresholdOperator, int> OccupancyInAreaAnalysis::getThresholdTypeAndLevel() const {
  return {alarm_.getOperator(), alarm_.getLevel()};
}

// Whole Unix seconds become a UTC time, matching the UTC times under which analyzeImpl records the
// intervals.
std::optional<OccupancyInArea::EventIntervalData> OccupancyInAreaAnalysis::getEventInterval(long long unixSeconds) {
  return getStateObject().takeFinishedEventInterval(pt::from_time_t(static_cast<std::time_t>(unixSeconds)));
}

}  // namespace scw
