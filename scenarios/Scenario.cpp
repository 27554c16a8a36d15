/*
 * Holds what the alarm scenarios have in common: a list of filters that can hold back an object's
 * alarm, an alarm state with a hold time, and drawings for the visual log. Objects are fed to the
 * filters through the update methods, and the const queries then read the filters' verdicts. The
 * alarm state does not run out by itself: exitAlarmStateIfExpired has to be called before
 * isInAlarmState can show that the time is over. The drawing functions set the log's active name,
 * velocity and colour before they add shapes.
 */
#include "scenarios/Scenario.h"

#include <chrono>
#include <iomanip>

namespace scw {

namespace {

void drawBox(VisualLog& log, const ovk::Geometry::Box& box) {
  log.addLine(box.left, box.top, box.right, box.top);
  log.addLine(box.left, box.top, box.left, box.bottom);
  log.addLine(box.left, box.bottom, box.right, box.bottom);
  log.addLine(box.right, box.top, box.right, box.bottom);
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    // The test is on the text so far, not on the position, so an empty first part is followed by
    // no separator.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

Scenario::Scenario(const Config::Scenario& config, int alarmStateSeconds, ConfigScenarioUtility::Type type,
                   bool motionMode)
    : id_(config.id),
      alarmStateSeconds_(alarmStateSeconds),
      type_(type),
      motionMode_(motionMode),
      visualLog_(makeVisualLog()) {}

// The scenario owns the filter from here on. Its place in the list also decides which swaying
// filter the two swaying methods use: the first one.
void Scenario::insertFilter(std::unique_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }

// This includes the swaying filter, so an object also passed to updateSwayingFilter reaches that
// filter twice.
void Scenario::updateFilterData(TrackingObject& object) {
  for (auto& filter : filters_) filter->updateFilterData(object);
}

bool Scenario::isAnyFilterStoppingAlarm(const TrackingObject& object) const {
  return anyFilterStops(filters_, object);
}

std::vector<std::string> Scenario::getFiltersStoppingAlarm(const TrackingObject& object) const {
  return namesOfFiltersStopping(filters_, object);
}

void Scenario::updateSwayingFilter(TrackingObject& object) {
  for (auto& filter : filters_) {
    if (dynamic_cast<SwayingFilter*>(filter.get()) == nullptr) continue;
    filter->updateFilterData(object);
    return;
  }
}

// Asks the same filter that updateSwayingFilter feeds; without one, no object counts as swaying.
bool Scenario::isObjectSwaying(const TrackingObject& object) const {
  for (const auto& filter : filters_) {
    if (dynamic_cast<const SwayingFilter*>(filter.get()) != nullptr) return filter->isStoppingAlarm(object);
  }
  return false;
}

void Scenario::triggerAlarmState() {
  inAlarmState_ = true;
  alarmTriggerTime_ = ovk::clock::steadyNow();
}

void Scenario::exitAlarmStateIfExpired() {
  if (!inAlarmState_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow() - alarmTriggerTime_);
  // The division drops the fraction: with a hold time of 5, 4.9 s gives 4 and the state stays, 5.0
  // s gives 5 and it ends.
  if (elapsed.count() / 1'000'000'000 >= alarmStateSeconds_) inAlarmState_ = false;
}

void Scenario::handleSendAlarm(int scenarioId) {
  if (scenarioId == id_) {
    triggerAlarmState();
    return;
  }
  // An alarm of another scenario ends this state at once, even when the hold time has not run out.
  inAlarmState_ = false;
}

void Scenario::logIncludeArea(VisualLog& log, const ovk::Geometry::Polygon& includeArea) const {
  log.setActiveColor(ovk::Color::Red);
  log.setActiveName("include_area");
  // The area stays where it is: not moved on with the last object drawn.
  log.setActiveVelocity(0.0f, 0.0f);
  log.addPolygon(includeArea);
}

void Scenario::logFilteredObject(VisualLog& log, const TrackingObject& object) const {
  drawBlockedObject(log, object, getFiltersStoppingAlarm(object));
}

void Scenario::logTrackingObjectTriggerBox(VisualLog& log, const TrackingObject& object) const {
  drawTriggerBox(log, object);
}

void drawBlockedObject(VisualLog& log, const TrackingObject& object, const std::vector<std::string>& blocking) {
  // The class check also guards begin() below, which must not be dereferenced on an empty
  // container. The tag takes the first class there, without comparing scores.
  if (blocking.empty() || object.getClassifications().empty()) return;
  log.setActiveName(VisualLogTagBuilder()
                        .append("blocked")
                        .appendNumber(object.getId(), 5)
                        .append(object.getClassifications().begin()->first)
                        .str());
  log.setActiveVelocity(object.getVelocity().x, object.getVelocity().y);
  log.setActiveColor(ovk::Color(128, 0, 128, 150));
  const auto box = boundingBoxOf(object.getPolygon());
  drawBox(log, box);
  log.setActiveColor(ovk::Color::Black);
  log.addText(join(blocking, ", "), VisualLogAnchorPoint::bottomLeftOf(box));
}

void drawTriggerBox(VisualLog& log, const TrackingObject& object) {
  if (!object.isConfident() || object.getClassifications().empty()) return;
  log.setActiveName(VisualLogTagBuilder()
                        .append("trigger_boxes")
                        .appendNumber(object.getId(), 5)
                        .append(object.getClassifications().begin()->first)
                        .str());
  log.setActiveVelocity(object.getVelocity().x, object.getVelocity().y);
  log.setActiveColor(ovk::Color::White);
  // The box surrounds the intersection anchor polygon, not the object's whole polygon as in
  // drawBlockedObject.
  drawBox(log, boundingBoxOf(object.getIntersectionAnchorPolygon()));
}

void VisualLogTagBuilder::separate() {
  // Parts are counted instead of looking at the text, so an empty part still gets its dot.
  if (partCount_ > 0) text_ << '.';
  ++partCount_;
}

VisualLogTagBuilder& VisualLogTagBuilder::append(const std::string& text) {
  separate();
  text_ << text;
  return *this;
}

VisualLogTagBuilder& VisualLogTagBuilder::appendNumber(int number, int width) {
  separate();
  // The width holds for one output only and is set anew each time. It is a minimum: 123456 with
  // width 5 stays whole.
  text_ << std::setw(width) << std::setfill('0') << number;
  return *this;
}

std::string formatDwellDuration(long long microseconds) {
  constexpr long long kHourUs = 3'600'000'000LL;
  const long long hours = microseconds / kHourUs;
  // Total minutes less those in the full hours: 3'723'000'000 gives 62 - 60 = 2. Zero minutes are
  // left out even after hours, so 3'605'000'000 gives "1h5s".
  const long long minutes = microseconds / 60'000'000LL - 60 * hours;
  const long long seconds = microseconds / 1'000'000LL % 60;
  std::string text;
  if (microseconds >= kHourUs) text += std::to_string(hours) + "h";
  if (minutes > 0) text += std::to_string(minutes) + "m";
  text += std::to_string(seconds) + "s";
  return text;
}

AnalyzedSceneObject analyzedSceneObjectOf(const TrackingObject& object, const AlarmDetectionState& state) {
  AnalyzedSceneObject result(object.getBoundingBoxSnapshot());
  result.classScores = object.getSharedClassifications();
  result.id = object.getId();
  result.velocity = object.getVelocity();
  result.alarmDetectionState = state;
  result.attributes = object.getSharedAttributes();
  result.confident = object.isConfident();
  result.speed = object.getSpeed();
  result.distance = object.getDistance();
  result.tags = object.getSharedTags();
  result.trail = object.getTrailSnapshot();
  return result;
}

AnalyzedSceneObject includeAreaResultOf(const SharedValue<ovk::Geometry::Polygon>& includeArea, int scenarioId,
                                        bool confident) {
  // The class entry is the same for all areas, so it is built once, on the first call, and reused.
  static const SharedValue<std::map<std::string, float>> includeAreaClass{{"includeArea", 0.0f}};
  AnalyzedSceneObject result(includeArea);
  result.classScores = includeAreaClass;
  result.id = scenarioId;
  result.alarmDetectionState = AlarmDetectionState::getAnyAlarmingState();
  result.confident = confident;
  return result;
}

ovk::Geometry::Box boundingBoxOf(const ovk::Geometry::Polygon& polygon) {
  return ovk::Geometry::Box{polygon.getMinX(), polygon.getMaxY(), polygon.getMaxX(), polygon.getMinY()};
}

}  // namespace scw
