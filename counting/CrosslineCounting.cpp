/*
 * Judges for each scene which tracked objects have earned a count at the line, and feeds them to
 * the persistent state. Each object carries its own record of foot points, crossings and counts,
 * which analyzeImpl updates before it tests the latest step against the line, the distance moved
 * and the filters. The finished results then pass through the state's accumulated counts, history
 * and event intervals. Objects queued by handleSendCount join the results of the next scene.
 */
#include "counting/CrosslineCounting.h"

#include <syslog.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <cmath>
#include <ctime>

#include "app/constants/Constants.h"
#include "counting/state/CountedClass.h"
#include "counting/state/CountingTime.h"
#include "ovk/sys/Log.h"
#include "scenarios/Scenario.h"

namespace scw {

namespace pt = boost::posix_time;

namespace {

// A count shows as counted for this long.
constexpr long long kRecentlyCountedUs = 1'000'000;

// The middle of the box at its minimum y: a box with x from 2 to 4 and y from 1 to 5 gives (3, 1).
ovk::Geometry::PointType<float> footPointOf(const TrackingObject& object) {
  const ovk::Geometry::Polygon& polygon = object.getPolygon();
  return {(polygon.getMinX() + polygon.getMaxX()) / 2.0f, polygon.getMinY()};
}

ovk::Geometry::Polygon boxOf(const TrackingObject& object) {
  const ovk::Geometry::Polygon& polygon = object.getPolygon();
  return ovk::Geometry::Polygon(polygon.getMinX(), polygon.getMaxX(), polygon.getMinY(), polygon.getMaxY());
}

}  // namespace

// Only the current point is set, so there is no trajectory until updateFootPoints has run once.
CrosslineCountingScenarioExternalData::CrosslineCountingScenarioExternalData(const TrackingObject& object,
                                                                             const std::string& key)
    : TrackingObjectExternalData(key), currentFootPoint(footPointOf(object)) {}

// Must run once per scene. For a new object both points come from the same polygon, so its first
// step has no length.
void CrosslineCountingScenarioExternalData::updateFootPoints(const TrackingObject& object) {
  previousFootPoint = currentFootPoint;
  currentFootPoint = footPointOf(object);
}

std::optional<ovk::Geometry::Polyline> CrosslineCountingScenarioExternalData::getTrajectory() const {
  if (!previousFootPoint || !currentFootPoint) return std::nullopt;
  return ovk::Geometry::Polyline(*previousFootPoint, *currentFootPoint);
}

// The scenario id is part of the data key, so several crossline scenarios can each keep their own
// record on the same object.
CrosslineCountingAnalysis::CrosslineCountingAnalysis(const Config::CrosslineCountingScenario& config,
                                                     const ovk::Geometry::Polyline& line,
                                                     FenceAlarmDirection direction,
                                                     CrosslineCountingScenarioStateObject state)
    : CrosslineCountingScenario(config, std::move(state)),
      dataKey_("crosslinecountingScenario" + std::to_string(config.id)),
      countingLine_(line, direction),
      visualLog_(makeVisualLog()) {}

std::vector<CountSceneObject> CrosslineCountingAnalysis::analyzeImpl(const ParsedScene& scene) {
  return analyzeImpl(scene, localTimeNow(), utcTimeNow());
}

// Local time drives the timed reset, UTC the history and event intervals, so the two must not be
// swapped.
std::vector<CountSceneObject> CrosslineCountingAnalysis::analyzeImpl(const ParsedScene& scene, pt::ptime localTime,
                                                                     pt::ptime utcTime) {
  CrosslineCountingScenarioStateObject& state = getStateObject();
  std::vector<CountSceneObject> results;
  results.reserve(scene.objects.size() + pendingCountObjects_.size());

  VisualLog& log = *visualLog_;
  const bool drawing = log.isTagConsumed("scenario");
  if (drawing) {
    log.beginScene(scene.deviceNbr,
                   VisualLogTagBuilder().append("scenario").append("crosslinecounting").appendNumber(getId(), 2).str(),
                   scene.timestamp);
  }

  // Comes before the objects, so a crossing in the scene that triggers the reset belongs to the
  // new counts.
  state.maybeTimedResetAccumulatedCounts(localTime);

  for (TrackingObject* object : scene.objects) {
    CrosslineCountingScenarioExternalData& data = getData(*object);
    for (auto& filter : filters_) filter->updateFilterData(*object);
    data.updateFootPoints(*object);
    // Comes before the crossing test, so an object that has just moved far enough can count in
    // this very scene.
    updateHasBeenDistantFromLine(*object, data);
    const std::optional<ovk::Geometry::Polyline> trajectory = data.getTrajectory();
    if (!trajectory) continue;

    const bool crossed = countingLine_.triggersCount(*trajectory);
    const bool distant = data.hasBeenDistantFromLine;
    // Covers an object that appears close to the line and crosses before it has moved far enough.
    // With a threshold of 1.5, a crossing after 1.0 only sets lastLineCross; once the object is
    // 1.6 away, it counts without crossing again. This applies only until the first count.
    const bool lateCount = data.lastLineCross && distant && !data.countedAt;
    const bool countNow = lateCount || (crossed && distant);
    // A count held back earlier keeps the object triggered in later scenes, until the filters let
    // it through.
    const bool triggered = countNow || data.hasPendingCount;
    const AlarmDetectionState detection{triggered, anyFilterStops(filters_, *object)};
    const bool counted = detection.isAlarming();

    bool passthrough = false;
    if (counted) {
      passthrough = state.countPassthrough();
      data.countedAtPoint = object->getPosition();
      data.countedAt = scene.timestamp;
      // The object must now move away from countedAtPoint before it can earn another count, so
      // jitter on the line does not count twice.
      data.hasBeenDistantFromLine = false;
    }
    // The pending count is a flag and not a number: several crossings while a filter blocks the
    // object yield one count.
    if (counted)
      data.hasPendingCount = false;
    else if (countNow)
      data.hasPendingCount = true;
    if (crossed) data.lastLineCross = scene.timestamp;

    // The limit is inclusive: an object counted at 5,000,000 still shows as counted in a scene at
    // 6,000,000. Being recently counted also overrides the visual filters in the next line.
    const bool recentlyCounted = data.countedAt && *data.countedAt >= scene.timestamp - kRecentlyCountedUs;
    const bool visible = recentlyCounted || !anyFilterStops(visualFilters_, *object);
    results.emplace_back(boxOf(*object), object->getVelocity(), object->getClassifications(), object->getId(),
                         detection, passthrough, object->isConfident(), recentlyCounted, visible,
                         object->getTrail().entries());
    if (drawing) drawBlockedObject(log, *object, namesOfFiltersStopping(filters_, *object));
  }
  if (drawing) log.postScene();

  // Queued objects are added before the state updates, so they take the same way as real ones, and
  // the queue is emptied so that they are reported once.
  for (CountSceneObject& pending : pendingCountObjects_) results.push_back(std::move(pending));
  pendingCountObjects_.clear();

  // Has to precede the updates, so that what is dropped here reaches neither the state nor the
  // caller.
  dropUncountable(results, state.areSubclassesAvailable(), getId());
  state.updateAccumulatedCount(results);
  state.updateHistory(utcTime, results);
  if (state.hasEventIntervalWriter()) state.updateEventIntervalCounts(utcTime, results);
  // Last, so that a write that is due includes this scene.
  state.persistIfDue();
  return results;
}

std::map<std::string, int> CrosslineCountingAnalysis::getAccumulatedCounts() const {
  return getStateObject().getAccumulatedCounts();
}

long CrosslineCountingAnalysis::getLastCountReset() const { return getStateObject().getLastCountReset(); }

std::optional<EventIntervalData> CrosslineCountingAnalysis::getEventInterval(long long unixSeconds) {
  return getStateObject().takeFinishedEventInterval(pt::from_time_t(static_cast<std::time_t>(unixSeconds)));
}

// Makes one object per class whatever its count: {"human": 12, "vehicle": 3} queues two. They have
// id -1, a polygon collapsed to a point at -10 and are not visible. Only the first carries the
// passthrough flag.
void CrosslineCountingAnalysis::handleSendCount() {
  bool first = true;
  for (const auto& [name, count] : getStateObject().getAccumulatedCounts()) {
    const std::string label = name == ClassNames::vehicle ? ClassNames::car : name;
    pendingCountObjects_.emplace_back(ovk::Geometry::Polygon(-10.0f, -10.0f, -10.0f, -10.0f),
                                      ovk::Geometry::PointType<float>{0.0f, 0.0f},
                                      std::map<std::string, float>{{label, 100.0f}}, -1,
                                      AlarmDetectionState::getAnyAlarmingState(), first, true, false, false,
                                      std::vector<TrailEntry>{});
    first = false;
  }
}

// The object owns the new record, so the returned reference is valid only as long as the object
// keeps it.
CrosslineCountingScenarioExternalData& CrosslineCountingAnalysis::getData(TrackingObject& object) {
  if (auto* data = object.findData<CrosslineCountingScenarioExternalData>(dataKey_)) return *data;
  auto* data = new CrosslineCountingScenarioExternalData(object, dataKey_.name());
  object.insertData(dataKey_, data);
  return *data;
}

// Measures from where the object first appeared or was last counted, not from the line itself. The
// flag is only ever set here; coming back does not clear it, only a count does.
void CrosslineCountingAnalysis::updateHasBeenDistantFromLine(const TrackingObject& object,
                                                             CrosslineCountingScenarioExternalData& data) {
  if (!data.firstAppearancePoint) data.firstAppearancePoint = object.getPosition();
  const auto& reference = data.countedAt ? data.countedAtPoint : data.firstAppearancePoint;
  if (!reference) {
    ovk::log::write(LOG_WARNING, "Reference point for distance measurement has no value\n");
    return;
  }
  const ovk::Geometry::Polygon& polygon = object.getPolygon();
  // A quarter of width plus height, so large objects must move further: a 2 by 4 box needs more
  // than 1.5.
  const double threshold =
      0.25 * (static_cast<double>(polygon.getMaxX() - polygon.getMinX()) + (polygon.getMaxY() - polygon.getMinY()));
  const ovk::Geometry::PointType<float> position = object.getPosition();
  const float distance = std::hypot(position.x - reference->x, position.y - reference->y);
  if (threshold < distance) data.hasBeenDistantFromLine = true;
}

}  // namespace scw
