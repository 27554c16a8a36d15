/*
 * Turns configuration into running parts: the device, the fence, motion and missing-hard-hat
 * scenarios with their filters, and the terms by which AlarmDecision judges them. Each builder
 * first does the lookups that can throw ScenarioBuildError, then makes the scenario, inserts its
 * filters and sets the PTZ preset; results are handed over last, so a failure leaves the caller's
 * objects as they were. alarmDecisionTermsOf reads the same configuration and writes it out as a
 * setup text, whose change ends a held alarm, so the text has to keep pace with the fields the
 * builders read.
 */
#include "scenarios/handler/ScenarioBuilders.h"

#include <sstream>

#include "ovk/sys/Log.h"
#include "scenarios/FenceScenario.h"
#include "scenarios/ScenarioConstants.h"

namespace scw {

namespace {

namespace Words = ScenarioConstants;

constexpr int kAlarmHoldSeconds = 3;
// A long long, so that seconds held in an int are widened before the product: 3000 s make
// 3,000,000,000, more than a 32-bit int holds.
constexpr long long kMicrosPerSecond = 1'000'000;

// The condition type of each class a scenario can name.
const std::map<std::string, std::string> classConditionTypes = {
    {ClassNames::car, Words::vehicle},
    {ClassNames::truck, Words::vehicle},
    {Words::vehicle, Words::vehicle},
    {ClassNames::bus, Words::vehicle},
    {ClassNames::motorcycleBicycle, Words::vehicle},
    {ClassNames::vehicleOther, Words::vehicle},
    {Words::human, Words::human},
    {ClassNames::humanHead, Words::missingHardhat},
    {Words::missingHardhat, Words::missingHardhat},
    {ClassNames::animal, ClassNames::animal},
    {Words::unknown, Words::unknown},
};

// The class id of a condition type in the protection area; 4 for any other type.
const std::map<std::string, int> conditionTypeIds = {
    {Words::human, 0},
    {Words::missingHardhat, 1},
    {Words::vehicle, 2},
};
constexpr int kOtherConditionTypeId = 4;

std::string deviceText(int deviceNbr) {
  return "device " + std::to_string(deviceNbr);
}

// Turns an unset parameter into a build error that names the device and the parameter, before
// get() is reached.
template <typename T>
T sourceValue(const ParamValue<T>& value, int deviceNbr) {
  if (!value.isSet()) {
    throw ScenarioBuildError("Video source of " + deviceText(deviceNbr) +
                             ": parameter value is unset: " + value.name);
  }
  return value.get();
}

// A flat list in which x and y alternate; callers pass half its size as the number of points, so 8
// values make 4 points.
std::vector<float> floatsOf(const Config::VertexList& vertices) {
  return std::vector<float>(vertices.begin(), vertices.end());
}

std::vector<ovk::Geometry::Polygon> excludePolygonsOf(const Config::MotionScenario& scenario) {
  std::vector<ovk::Geometry::Polygon> polygons;
  for (const Config::ExcludeArea& area : scenario.excludeAreas) polygons.push_back(polygonOf(area.vertices));
  return polygons;
}

// The reference points into a constant map that lives as long as the program, so callers may keep
// it. A class without an entry is a build error, not a default type.
const std::string& conditionTypeOf(const Config::Scenario& scenario, const std::string& className) {
  const auto it = classConditionTypes.find(className);
  if (it == classConditionTypes.end()) {
    throw ScenarioBuildError("Scenario " + std::to_string(scenario.id) + ": no condition type for class '" +
                             className + "'");
  }
  return it->second;
}

// The configured classes split by whether their condition type has an
// individual condition in the include area.
struct ClassesByCondition {
  std::set<std::string> withCondition;
  std::set<std::string> withoutCondition;
};

// The area's conditions name types, the scenario names classes, so each class is translated before
// the lookup. With classes car and human and one condition for vehicle, car goes to withCondition
// and human to withoutCondition. The sets keep the class names, which the motion filters compare
// with the object's classes.
ClassesByCondition splitByCondition(const Config::MotionScenario& scenario,
                                    const std::set<std::string>& classes) {
  const std::set<std::string> areaTypes = scenario.includeArea.getClassifications();
  ClassesByCondition split;
  for (const std::string& className : classes) {
    if (areaTypes.count(conditionTypeOf(scenario, className)) != 0) {
      split.withCondition.insert(className);
    } else {
      split.withoutCondition.insert(className);
    }
  }
  return split;
}

std::unique_ptr<Filter> shortLivedFilter(const Config::ShortLivedFilter& shortLived, const std::string& key) {
  return std::make_unique<ShortLivedFilter>(shortLived.time * kMicrosPerSecond, key);
}

// Percent of the image side in normalised units: the image spans 2.
float percentToScene(int percent) {
  // 10 percent gives 0.2. The cast comes first, as 10 * 2 / 100 in whole numbers would be 0.
  return static_cast<float>(percent) * 2 / 100;
}

// The rate is matched as a tag on the object, so an object without tags is stopped as well.
std::unique_ptr<Filter> alarmRateFilter(const std::string& alarmRate) {
  return std::make_unique<RequireAnyOfTagsFilter>(std::set<std::string>{alarmRate});
}

void assignPtzPreset(Scenario& target, const Config::Scenario& scenario, const ScenarioDevice& device) {
  // An absent preset list leaves the scenario as it was built, while a list that is present but
  // empty sets kNoPtzPreset. Of several presets the first counts.
  if (!device.isPtzDevice() || !scenario.presets) return;
  target.setPtzPreset(scenario.presets->empty() ? Scenario::kNoPtzPreset : scenario.presets->front());
}

}  // namespace

ovk::Geometry::Polygon polygonOf(const Config::VertexList& vertices) {
  const std::vector<float> xy = floatsOf(vertices);
  return ovk::Geometry::Polygon(xy.data(), static_cast<int>(xy.size() / 2));
}

std::unique_ptr<Filter> sizeFilterRealWorld(const Config::SizeFilter& size, const ScenarioDevice& device,
                                            const Perspective& perspective, const std::string& key) {
  return std::make_unique<SizeFilterRealWorld>(static_cast<float>(size.width),
                                               static_cast<float>(size.height), device.getAspectRatio(),
                                               perspective, key);
}

// Stands in for the configured classes when a scenario has none. ConfirmedMotionFilter lets a
// class outside its set pass without motion, so a class missing here would not need confirmed
// motion in such scenarios.
std::set<std::string> allClassNames() {
  return {Words::human,
          Words::vehicle,
          ClassNames::car,
          ClassNames::truck,
          ClassNames::bus,
          ClassNames::motorcycleBicycle,
          ClassNames::vehicleOther,
          ClassNames::bike,
          ClassNames::animal,
          Words::unknown};
}

ScenarioDevice& ensureScenarioDevice(int deviceNbr, std::map<int, std::unique_ptr<ScenarioDevice>>& devices,
                                     const std::map<int, VideoSourceParams>& videoSources,
                                     std::chrono::microseconds trackerAwayHold) {
  // Everything is read before the map is touched, so a failure leaves the
  // device of the number as it was.
  const auto source = videoSources.find(deviceNbr);
  if (source == videoSources.end()) throw ScenarioBuildError("No video source for " + deviceText(deviceNbr));
  const VideoSourceParams& params = source->second;
  const float aspectRatio = sourceValue(params.sensorAspectRatio, deviceNbr);
  // The mounting is read only for a fisheye, so an unset isCeilingMounted does not fail the build
  // of another camera.
  const bool ceilingFisheye =
      sourceValue(params.isFisheye, deviceNbr) && sourceValue(params.isCeilingMounted, deviceNbr);
  const bool ptz = sourceValue(params.isPtz, deviceNbr);

  const auto existing = devices.find(deviceNbr);
  // A device is kept, with the state it holds, as long as its aspect ratio is exactly equal; a
  // null entry counts as no device.
  if (existing != devices.end() && existing->second && existing->second->getAspectRatio() == aspectRatio) {
    return *existing->second;
  }

  std::unique_ptr<TriggerStrategyFactory> factory;
  if (ceilingFisheye) {
    factory = std::make_unique<DefaultTriggerStrategyFactory>();
  } else {
    factory = std::make_unique<FootboxTriggerStrategyFactory>(aspectRatio);
  }
  auto device = std::make_unique<ScenarioDevice>(deviceNbr, aspectRatio, ptz, std::move(factory), trackerAwayHold);
  // Taken before the move, after which device is null; the object itself stays where it is. The
  // assignment below destroys an earlier device of this number, so references to that one must no
  // longer be used.
  ScenarioDevice& result = *device;
  devices[deviceNbr] = std::move(device);
  return result;
}

// An unknown id is an error, but no id and a perspective without bars both give an empty result.
// On empty, the fence and hard hat builders leave out the real-world size filter and the motion
// builder uses AutoPerspectiveFilter in its place.
std::optional<Perspective> getScenarioPerspective(const Config::Scenario& scenario,
                                                  const std::map<int, Config::Perspective>& perspectives) {
  if (!scenario.perspective) return std::nullopt;
  const auto found = perspectives.find(*scenario.perspective);
  if (found == perspectives.end()) {
    throw ScenarioBuildError("unknown perspective id " + std::to_string(*scenario.perspective));
  }
  if (found->second.bars.empty()) return std::nullopt;
  std::vector<PerspectiveBar> bars;
  // The horizontal positions x1 and x2 are not passed on; the scale depends on the vertical extent
  // and the height alone.
  for (const Config::PerspectiveBar& bar : found->second.bars) bars.emplace_back(bar.y1, bar.y2, bar.height);
  return Perspective(bars);
}

ProtectionArea::Properties makeProtectionAreaProperties(const Config::IncludeArea& includeArea) {
  ProtectionArea::Properties properties;
  for (const Config::IndividualCondition& condition : includeArea.conditions) {
    int typeId = kOtherConditionTypeId;
    const auto known = conditionTypeIds.find(condition.classification);
    if (known != conditionTypeIds.end()) {
      typeId = known->second;
    } else {
      // The condition is still kept, under id 4. The animal and unknown types from
      // classConditionTypes come this way too, as conditionTypeIds has no entry for them.
      ovk::log::write(LOG_ERR, "Invalid condition type '%s'\n", condition.classification.c_str());
    }
    properties.individualConditions.emplace(
        typeId, ProtectionArea::ClassCondition{static_cast<long long>(condition.time) * kMicrosPerSecond,
                                               condition.alarmTime});
  }
  return properties;
}

namespace {

// 3 s beyond the short-lived filter, which holds back every object new to a
// program just started.
std::chrono::microseconds decisionWaitOf(const Config::Scenario& scenario) {
  // No filter counts as 0 s. With one of 5 s the wait is 8 s, so an object the filter held back
  // has 3 s left to raise the alarm before the first decision falls.
  const long long shortLived = scenario.shortLivedFilter ? scenario.shortLivedFilter->time : 0;
  return std::chrono::seconds(3 + shortLived);
}

// The text of what decides a scenario's alarm, for comparing two
// configurations of it: every field the builders read but its name and its
// overlay. Numbers are written exactly.
class SetupText {
 public:
  // The length in front keeps neighbouring texts apart whatever they contain: "ab" becomes 2:ab;
  // and a semicolon inside a name cannot pass for the end of a field.
  SetupText& operator<<(const std::string& text) {
    out_ << text.size() << ':' << text << ';';
    return *this;
  }
  SetupText& operator<<(const char* text) { return *this << std::string(text); }
  SetupText& operator<<(double value) {
    // The default format keeps six digits, so 0.1234567 and 0.1234568 would give the same text and
    // the change would go unseen.
    out_ << std::hexfloat << value << ';';
    return *this;
  }
  SetupText& operator<<(long long value) {
    out_ << value << ';';
    return *this;
  }
  // Without this overload an int would be ambiguous between double and long long.
  SetupText& operator<<(int value) { return *this << static_cast<long long>(value); }
  // The count goes first so that adjacent lists cannot trade elements: {1, 2}, {3} writes
  // 2;1;2;1;3; and {1}, {2, 3} writes 1;1;2;2;3;.
  template <typename T>
  SetupText& operator<<(const std::vector<T>& values) {
    *this << static_cast<long long>(values.size());
    for (const T& value : values) *this << value;
    return *this;
  }
  // The mark separates an absent value from an empty one. Absent presets and an empty preset list
  // lead to different scenarios in assignPtzPreset, so their texts must differ too.
  template <typename T>
  SetupText& operator<<(const std::optional<T>& value) {
    if (!value) return *this << "-";
    return *this << "+" << *value;
  }
  SetupText& operator<<(const Config::ShortLivedFilter& filter) { return *this << filter.time; }
  SetupText& operator<<(const Config::SizeFilter& filter) { return *this << filter.width << filter.height; }
  SetupText& operator<<(const Config::SpeedFilter& filter) {
    return *this << static_cast<double>(filter.minSpeed) << static_cast<double>(filter.maxSpeed);
  }
  SetupText& operator<<(const Config::SwayingFilter& filter) { return *this << filter.distance; }
  // The classes come from a sorted set, so listing them in another order is no change of setup.
  SetupText& operator<<(const Config::Classifications& classes) {
    return *this << std::vector<std::string>(classes.classes.begin(), classes.classes.end());
  }
  SetupText& operator<<(const Config::IndividualCondition& condition) {
    return *this << condition.classification << condition.time << condition.alarmTime;
  }
  SetupText& operator<<(const Config::ExcludeArea& area) { return *this << area.vertices; }
  SetupText& operator<<(const Config::PerspectiveBar& bar) {
    return *this << static_cast<double>(bar.x1) << static_cast<double>(bar.y1) << static_cast<double>(bar.x2)
                 << static_cast<double>(bar.y2) << bar.height;
  }

  // What every kind shares.
  void common(const Config::Scenario& scenario, const std::map<int, Config::Perspective>& perspectives) {
    *this << scenario.type << scenario.devices << scenario.speedFilters << scenario.shortLivedFilter
          << scenario.sizePercentageFilter << scenario.sizePerspectiveFilter << scenario.perspective
          << scenario.objectClassifications << scenario.presets << scenario.alarmRate;
    // The id has been written above; the bars follow so that editing a perspective under the same
    // id also changes the setup. An id that is not found is passed over here and becomes an error
    // in getScenarioPerspective.
    if (!scenario.perspective) return;
    const auto perspective = perspectives.find(*scenario.perspective);
    if (perspective != perspectives.end()) *this << perspective->second.bars;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

AlarmDecision::Terms alarmDecisionTermsOf(const Config::MotionScenario& scenario,
                                          const std::map<int, Config::Perspective>& perspectives) {
  // One class without a time-in-area condition is enough, since it passes ConfirmedMotionFilter
  // only with motion the tracker confirms. With human and car and a condition for human alone, car
  // makes the scenario tracked. An unknown class throws here as it does in the builders.
  const bool tracked = !scenario.objectClassifications ||
                       !splitByCondition(scenario, scenario.objectClassifications->classes).withoutCondition.empty();
  SetupText setup;
  setup.common(scenario, perspectives);
  setup << scenario.includeArea.vertices << scenario.includeArea.conditions << scenario.excludeAreas
        << scenario.swayingFilter;
  return {tracked, decisionWaitOf(scenario), setup.str()};
}

AlarmDecision::Terms alarmDecisionTermsOf(const Config::FenceScenario& scenario,
                                          const std::map<int, Config::Perspective>& perspectives) {
  SetupText setup;
  setup.common(scenario, perspectives);
  setup << scenario.fence.vertices << scenario.fence.alarmDirection;
  // Not tracked, so AlarmDecision does not hold a fence scenario for an absent tracker; the
  // decision wait still applies.
  return {false, decisionWaitOf(scenario), setup.str()};
}

std::unique_ptr<Scenario> buildFenceScenario(const Config::FenceScenario& scenario,
                                             const std::map<int, Config::Perspective>& perspectives,
                                             ScenarioDevice& device,
                                             const ParamSnapshot<AnalyticsCapabilities>& capabilities) {
  const bool noClasses = !scenario.objectClassifications;
  const std::optional<Perspective> perspective = getScenarioPerspective(scenario, perspectives);
  const std::vector<float> xy = floatsOf(scenario.fence.vertices);
  const ovk::Geometry::Polyline fence(xy.data(), static_cast<int>(xy.size() / 2));
  // Any text other than leftToRight counts as right to left.
  const FenceAlarmDirection direction = scenario.fence.alarmDirection == Words::leftToRight
                                            ? FenceAlarmDirection::LeftToRight
                                            : FenceAlarmDirection::RightToLeft;

  auto result =
      std::make_unique<FenceScenario>(scenario, kAlarmHoldSeconds, noClasses, fence, direction, capabilities);
  const std::string key = std::to_string(scenario.id);
  // With classes configured these two filters are left out, although their settings still enter
  // the setup text and the short-lived time still lengthens the decision wait.
  if (noClasses) {
    if (scenario.shortLivedFilter) result->insertFilter(shortLivedFilter(*scenario.shortLivedFilter, key));
    if (scenario.sizePercentageFilter) {
      result->insertFilter(
          std::make_unique<SizeFilterPercent>(percentToScene(scenario.sizePercentageFilter->width),
                                              percentToScene(scenario.sizePercentageFilter->height), key));
    }
  }
  if (scenario.sizePerspectiveFilter && perspective) {
    result->insertFilter(sizeFilterRealWorld(*scenario.sizePerspectiveFilter, device, *perspective, key));
  }
  // Speeds inside a configured range, bounds included, are the ones stopped; each range gets a
  // filter of its own.
  for (const Config::SpeedFilter& speed : scenario.speedFilters) {
    result->insertFilter(std::make_unique<SpeedFilter>(speed.minSpeed, speed.maxSpeed));
  }
  if (scenario.alarmRate) result->insertFilter(alarmRateFilter(*scenario.alarmRate));
  if (!noClasses) {
    result->insertFilter(
        std::make_unique<ObjectClassificationFilter>(scenario.objectClassifications->classes));
  }
  result->insertFilter(std::make_unique<LowConfidenceFilter>());
  result->insertFilter(std::make_unique<ConfirmedMotionFilter>(
      noClasses ? allClassNames() : scenario.objectClassifications->classes));

  assignPtzPreset(*result, scenario, device);
  return result;
}

void buildMotionScenario(std::unique_ptr<MotionScenario>& out, const Config::MotionScenario& scenario,
                         const std::map<int, Config::Perspective>& perspectives, const ScenarioDevice& device,
                         const ParamSnapshot<AnalyticsCapabilities>& capabilities) {
  const bool motionMode = !scenario.objectClassifications;
  // The lookups that can fail come first: a scenario that cannot be built
  // logs nothing about its conditions.
  const std::optional<Perspective> perspective = getScenarioPerspective(scenario, perspectives);
  // In motion mode withCondition stays empty, so all named classes go to ConfirmedMotionFilter and
  // HasHadMotionFilter gets an empty set.
  ClassesByCondition classes;
  if (motionMode) {
    classes.withoutCondition = allClassNames();
  } else {
    classes = splitByCondition(scenario, scenario.objectClassifications->classes);
  }

  const std::vector<ovk::Geometry::Polygon> excludes = excludePolygonsOf(scenario);
  const ovk::Geometry::Polygon include = polygonOf(scenario.includeArea.vertices);
  const ProtectionArea::Properties properties = makeProtectionAreaProperties(scenario.includeArea);

  auto result = std::make_unique<MotionScenario>(scenario, kAlarmHoldSeconds, motionMode, include, properties,
                                                 excludes, capabilities);
  result->setAspectRatio(device.getAspectRatio());
  const std::string key = std::to_string(scenario.id);

  if (scenario.sizePerspectiveFilter) {
    if (perspective) {
      result->insertFilter(sizeFilterRealWorld(*scenario.sizePerspectiveFilter, device, *perspective, key));
    } else {
      // Without a usable perspective the configured width and height are not applied; this filter
      // has its own fixed limits on the object's real-world height and lets an object without a
      // height pass.
      result->insertFilter(std::make_unique<AutoPerspectiveFilter>());
    }
  }
  for (const Config::SpeedFilter& speed : scenario.speedFilters) {
    result->insertFilter(std::make_unique<SpeedFilter>(speed.minSpeed, speed.maxSpeed));
  }
  if (scenario.alarmRate) result->insertFilter(alarmRateFilter(*scenario.alarmRate));
  result->insertFilter(std::make_unique<LowConfidenceFilter>());

  if (motionMode) {
    if (scenario.shortLivedFilter) result->insertFilter(shortLivedFilter(*scenario.shortLivedFilter, key));
    if (scenario.sizePercentageFilter) {
      result->insertFilter(
          std::make_unique<SizeFilterPercent>(percentToScene(scenario.sizePercentageFilter->width),
                                              percentToScene(scenario.sizePercentageFilter->height), key));
    }
    // The distance is a percentage of the image side like the sizes: 5 becomes a limit of 0.1 in
    // scene units.
    if (scenario.swayingFilter) {
      result->insertFilter(
          std::make_unique<SwayingFilter>(percentToScene(scenario.swayingFilter->distance), key));
    }
  } else {
    result->insertFilter(
        std::make_unique<ObjectClassificationFilter>(scenario.objectClassifications->classes));
  }
  // Classes with a time-in-area condition only need to have moved once
  // while confident; the others need confirmed motion now.
  result->insertFilter(std::make_unique<ConfirmedMotionFilter>(classes.withoutCondition));
  // The scenario id as key gives this scenario its own record on the object, apart from other
  // scenarios that watch the same one.
  result->insertFilter(std::make_unique<HasHadMotionFilter>(key, classes.withCondition));

  assignPtzPreset(*result, scenario, device);
  // Only here is the caller's pointer replaced; a throw further up leaves the scenario it held.
  out = std::move(result);
}

void buildMissingHardHatScenario(std::unique_ptr<MissingHardHatScenario>& out,
                                 const Config::MotionScenario& scenario,
                                 const std::map<int, Config::Perspective>& perspectives,
                                 const ScenarioDevice& device) {
  // Checked first because the line below dereferences the classes.
  if (!scenario.objectClassifications) {
    throw ScenarioBuildError("Scenario " + std::to_string(scenario.id) +
                             ": a missing-hard-hat scenario needs classes");
  }
  const std::set<std::string>& configured = scenario.objectClassifications->classes;
  const std::optional<Perspective> perspective = getScenarioPerspective(scenario, perspectives);
  const ClassesByCondition classes = splitByCondition(scenario, configured);

  const std::vector<ovk::Geometry::Polygon> excludes = excludePolygonsOf(scenario);
  const ovk::Geometry::Polygon include = polygonOf(scenario.includeArea.vertices);

  auto result = std::make_unique<MissingHardHatScenario>(scenario, kAlarmHoldSeconds, include, excludes);
  result->setAspectRatio(device.getAspectRatio());
  const std::string key = std::to_string(scenario.id);

  if (scenario.sizePerspectiveFilter && perspective) {
    result->insertFilter(sizeFilterRealWorld(*scenario.sizePerspectiveFilter, device, *perspective, key));
  }
  // Applied although classes are configured, unlike in the fence and motion builders, where this
  // filter belongs to scenarios without classes.
  if (scenario.shortLivedFilter) result->insertFilter(shortLivedFilter(*scenario.shortLivedFilter, key));
  if (scenario.alarmRate) result->insertFilter(alarmRateFilter(*scenario.alarmRate));
  result->insertFilter(std::make_unique<LowConfidenceFilter>());
  // An object without a hat attribute is stopped, so a person whose head has not been judged yet
  // raises no alarm; no_hat needs a score of at least 60.
  result->insertFilter(std::make_unique<HardHatFilter>());
  result->insertFilter(std::make_unique<ObjectClassificationFilter>(configured));
  result->insertFilter(std::make_unique<ConfirmedMotionFilter>(classes.withoutCondition));

  assignPtzPreset(*result, scenario, device);
  out = std::move(result);
}

}  // namespace scw
