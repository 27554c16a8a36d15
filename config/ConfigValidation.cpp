/*
 * Judges a parsed configuration by fixed limits and by the capabilities in a snapshot, and turns
 * the first broken rule into a ValidationResult. Both validate overloads go through validateWith,
 * which builds one Validator, runs its rule groups in order and catches the CGI_Exception that
 * failIf raises. The order matters, because later groups use the channel count the device rules
 * read and rely on the device lists the scenario rules have checked. Unsupported overlay
 * resolutions and vertices outside the scene are warnings, looked for only when no rule failed.
 * unpackVertices stands apart: it reads JSON and lets its exception reach its own caller.
 */
#include "config/ConfigValidation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "api/status/CGI_Exception.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "config/ConfigLimits.h"
#include "ovk/sys/Log.h"

namespace scw::Config::Parser {
namespace {

constexpr CGI_StatusCode invalid = CGI_Status::InvalidParameter;
constexpr CGI_StatusCode contradiction = CGI_Status::Contradiction;

// The classes an include area condition may name. They are not all names of selectable classes:
// isSelected maps "missing_hardhat" to the selected class "human_head".
const std::set<std::string> conditionClasses = {"human", "vehicle", "missing_hardhat"};
// Selecting one of these is enough to satisfy a condition on "vehicle".
const std::set<std::string> conditionVehicleClasses = {"vehicle", "bus",          "car", "motorcycle_bicycle",
                                                       "truck",   "vehicle_other"};

// Raises the rule's finding; validate turns it into the result. A literal
// message becomes a string only for a fault.
void failIf(bool condition, const std::string& message, CGI_StatusCode status) {
  // The arguments are evaluated before the call, so a message joined with + is built even when the
  // rule holds, and the condition cannot protect an expression in another argument. Code after the
  // call may rely on the condition being false.
  if (condition) throwCgiException(CGI_Exception(message, status));
}
void failIf(bool condition, const char* message, CGI_StatusCode status) {
  if (condition) throwCgiException(CGI_Exception(message, status));
}

// The list is flat, x and y in turn, so eight numbers are four vertices. The result is signed so
// that it compares with the int limits without a sign conversion.
long long vertexCount(const VertexList& vertices) {
  return static_cast<long long>(vertices.size() / 2);
}

// Signed for the same reason as vertexCount: a comparison with an int such as radarCount_ + 1 or
// channels_ stays signed.
template <typename Container>
long long sizeOf(const Container& container) {
  return static_cast<long long>(container.size());
}

// The caller's tail closes the bracket. With head "Expected period to be in [", low 1, high 5,
// tail "] was " and value 7 the text ends in "[1, 5] was 7".
std::string rangeMessage(const std::string& head, int low, int high, const std::string& tail,
                         long long value) {
  return head + std::to_string(low) + ", " + std::to_string(high) + tail + std::to_string(value);
}

// Returns the address of the configuration's own device, not of a copy, so the pointer lasts only
// as long as that device list and can serve as the device's identity. An unknown id gives null,
// which callers have to test.
const Device* findDevice(const Configuration& configuration, int id) {
  for (const Device& device : configuration.getDevices()) {
    if (device.getId() == id) return &device;
  }
  return nullptr;
}

// Meant for one pass over one configuration. Each rule either returns quietly or throws, so a
// check may assume that everything run before it holds.
class Validator {
 public:
  // The configuration, the policy and the capabilities are held by reference and the offer by
  // pointer, so all of them must outlive the validator. radarCount_ is computed from radar_, which
  // works because radar_ is declared before it.
  Validator(const Configuration& configuration, const ValidationSnapshot& snapshot,
            const ClassificationConfigurationPolicy& policy, const ProductOffer* offer)
      : configuration_(configuration),
        application_(snapshot.get<ApplicationCapabilities>()),
        video_(snapshot.get<VideoCapabilities>()),
        radar_(snapshot.get<RadarCapabilities>()),
        analytics_(snapshot.get<AnalyticsCapabilities>()),
        policy_(policy),
        offer_(offer),
        radarCount_(static_cast<int>(radar_.sources.size())) {}

  // Throws CGI_Exception at the first rule that fails; false when only the
  // overlay-resolution warning applies.
  bool run() {
    // Has to run first: it fills channels_, which is 0 until then and from which the scenario
    // limit and the overlay limit are taken.
    checkDevices();
    checkAcrossScenarios();
    checkScenarios();
    // Runs after the scenario rules because it takes the first device of a scenario, and only
    // checkCommon makes sure that the list is not empty.
    checkMetadataOverlays();
    checkPerspectives();
    return overlayResolutionsSupported();
  }

 private:
  void checkDevices() {
    std::set<int> ids;
    int primaryDevices = 0;
    for (const Device& device : configuration_.getDevices()) {
      const std::string& type = device.getType();
      failIf(type != Keys::camera && type != Keys::radar, "Invalid device type: " + type, invalid);
      failIf(type == Keys::camera && video_.sources.count(device.getId()) == 0,
             "Found video device that does not exist", invalid);
      failIf(type == Keys::radar && radar_.sources.count(device.getId()) == 0,
             "Found radar device that does not exist", invalid);
      // One set serves cameras and radars alike, so a camera and a radar cannot share an id
      // either. Later lookups by id rely on this, since findDevice stops at the first match.
      failIf(!ids.insert(device.getId()).second, "Found devices with identical ids", contradiction);
      // An inactive primary device takes no channel and is left out of the count.
      if (device.isActive() && device.isPrimary()) ++primaryDevices;
    }
    channels_ = analytics_.maxConcurrentDetectorChannels.get();
    failIf(primaryDevices > channels_, "Too many primary devices passed", contradiction);
  }

  // Holds the rules that need all scenarios at once: unique ids across the four kinds, the limit
  // per device and, with a radar, equal device sets.
  void checkAcrossScenarios() {
    const std::vector<const Scenario*> scenarios = configuration_.getAllScenarios();
    // A single scenario has nothing to clash with, so neither the limit nor the radar rule is
    // applied to it.
    if (scenarios.size() <= 1) return;
    std::set<int> ids;
    std::map<int, std::size_t> scenariosPerDevice;
    for (const Scenario* scenario : scenarios) {
      failIf(!ids.insert(scenario->id).second, "Found scenarios with identical ids", contradiction);
      for (int device : scenario->devices) ++scenariosPerDevice[device];
    }
    // The limit depends on the number of detector channels, so it cannot be worked out before
    // checkDevices has run.
    const int limit = Limits::maxScenariosPerCamera(channels_);
    for (const auto& [device, count] : scenariosPerDevice) {
      failIf(static_cast<long long>(count) > limit,
             "Too many scenarios for device with id: " + std::to_string(device), contradiction);
    }
    if (radarCount_ == 0) return;
    // With a radar every scenario must run on the same devices.
    for (const auto& [device, count] : scenariosPerDevice) {
      (void)device;
      // A device that each scenario names once is counted as often as there are scenarios. For
      // scenarios on {1, 2}, {1, 2} and {1}, device 1 reaches 3 but device 2 only 2, so device 2
      // raises the finding.
      failIf(count != scenarios.size(), "Scenarios with different device configurations on device with radar",
             contradiction);
    }
  }

  // Goes through the kinds in a fixed order, and within a kind scenario by scenario. As the first
  // fault ends the run, changing the order of these calls changes which message a configuration
  // with several faults gets.
  void checkScenarios() {
    const Scenarios& scenarios = configuration_.getScenarios();
    for (const MotionScenario& scenario : scenarios.motionScenarios) {
      // Comes before the other rules so that a kind the product does not offer is reported as such
      // and not by some detail of the scenario.
      checkOffered(scenario, Keys::motion);
      checkCommon(scenario);
      checkIncludeArea(scenario.includeArea);
      checkExcludeAreas(scenario.excludeAreas);
      checkSwayingFilter(scenario.swayingFilter);
      checkSpeedFilters(scenario.speedFilters);
      checkClassifications(scenario);
      // Without time in area the conditions are not judged at all; their presence is no fault
      // here.
      if (application_.supportTimeInArea.get()) checkIndividualConditions(scenario);
    }
    for (const FenceScenario& scenario : scenarios.fenceScenarios) {
      checkOffered(scenario, Keys::fence);
      checkCommon(scenario);
      checkClassifications(scenario);
      checkSpeedFilters(scenario.speedFilters);
      checkLine(scenario.fence.vertices, scenario.fence.alarmDirection, Limits::fenceAlarmDirections,
                {"The fence has too few vertices", "The fence has too many vertices",
                 "The fence has an invalid alarm direction"});
    }
    for (const CrosslineCountingScenario& scenario : scenarios.crosslineCountingScenarios) {
      checkOffered(scenario, Keys::crosslinecounting);
      checkCommon(scenario);
      checkClassifications(scenario);
      checkSpeedFilters(scenario.speedFilters);
      const int period = scenario.passthroughConfiguration.period;
      // Both ends of the range are allowed values.
      failIf(period < Limits::minPassthroughPeriod || period > Limits::maxPassthroughPeriod,
             rangeMessage("Expected period to be in [", Limits::minPassthroughPeriod,
                          Limits::maxPassthroughPeriod, "] was ", period),
             invalid);
      checkLine(scenario.countingLine.vertices, scenario.countingLine.countingDirection,
                Limits::countingDirections,
                {"The counting line has too few vertices", "The counting line has too many vertices",
                 "The counting line has an invalid direction"});
    }
    for (const OccupancyInAreaScenario& scenario : scenarios.occupancyInAreaScenarios) {
      checkOffered(scenario, Keys::occupancyInArea);
      checkCommon(scenario);
      checkClassifications(scenario);
      checkIncludeArea(scenario.includeArea);
      checkExcludeAreas(scenario.excludeAreas);
      checkOccupancyThreshold(scenario.thresholdConfiguration);
    }
  }

  // A kind or class the capabilities document does not list would be taken
  // and then run against it, or never alarm (an unknown class selects nothing).
  void checkOffered(const Scenario& scenario, const std::string& kind) const {
    if (offer_ == nullptr) return;
    failIf(!offer_->offersKind(kind), kindNotOffered(scenario.id, scenario.name, kind), invalid);
    if (!scenario.objectClassifications) return;
    // Walks the classes as they were configured, each with its subclasses. A class without
    // subclasses only has to be offered itself.
    for (const auto& [className, subclasses] : scenario.objectClassifications->configured) {
      const auto offered = offer_->classes.find(className);
      // The throw also keeps the end iterator from being dereferenced in the subclass loop.
      failIf(offered == offer_->classes.end(), classNotOffered(scenario.id, scenario.name, className), invalid);
      for (const std::string& subclass : subclasses) {
        failIf(offered->second.count(subclass) == 0,
               subclassNotOffered(scenario.id, scenario.name, className, subclass), invalid);
      }
    }
  }

  // The rules shared by all four kinds: name, devices, alarm rate, optional filters and
  // perspective. Later checks lean on its result that the device list is not empty and that each
  // listed device exists.
  void checkCommon(const Scenario& scenario) {
    // Counts characters and not bytes, so that a name with accented letters gets the same room as
    // a plain one: "Åb" is 2 characters in 3 bytes.
    const auto characters = static_cast<long long>(getNumberOfCharacters(scenario.name));
    failIf(characters < Limits::minNameLength, "The name of a scenario is too short", invalid);
    failIf(characters > Limits::maxNameLength, "The name of a scenario is too long", invalid);

    failIf(scenario.devices.empty(), "Too few devices in a scenario", contradiction);
    // Room for one device plus one for each radar: without a radar a scenario has exactly one
    // device, with one radar at most two.
    failIf(sizeOf(scenario.devices) > radarCount_ + 1, "Too many devices in a scenario", contradiction);
    std::vector<const Device*> devices;
    for (int id : scenario.devices) {
      const Device* device = findDevice(configuration_, id);
      // Keeps null out of the list, which the loop below dereferences without a test.
      failIf(device == nullptr, "A device for a scenario is not found", contradiction);
      devices.push_back(device);
    }
    int primaryDevices = 0;
    for (const Device* device : devices) {
      if (device->isPrimary()) ++primaryDevices;
    }
    // Together with the next rule this demands exactly one primary device. Unlike the count in
    // checkDevices, it does not ask whether the device is active.
    failIf(primaryDevices == 0, "A primary device for a scenario is not found", contradiction);
    failIf(primaryDevices > 1, "Too many primary devices for a scenario found", contradiction);

    if (scenario.alarmRate) {
      // An alarm rate is accepted only on a product with a radar; without one even a valid rate is
      // refused.
      failIf(radarCount_ == 0, "The scenario is not supporting alarm rate", invalid);
      failIf(Limits::alarmRates.count(*scenario.alarmRate) == 0, "The scenario has an invalid alarm rate",
             invalid);
    }
    // The condition tests the optional itself, so a scenario without the filter skips these
    // limits. The same form is used for the filters below.
    if (const auto& size = scenario.sizePercentageFilter) {
      failIf(size->width < Limits::minSizePercentage, "The size filter percent has too low max width",
             invalid);
      failIf(size->width > Limits::maxSizePercentage, "The size filter percent has too high max width",
             invalid);
      failIf(size->height < Limits::minSizePercentage, "The size filter percent has too low max height",
             invalid);
      failIf(size->height > Limits::maxSizePercentage, "The size filter percent has too high max height",
             invalid);
    }
    if (const auto& size = scenario.sizePerspectiveFilter) {
      failIf(size->width < Limits::minSizePerspective, "The size filter perspective has too low max width",
             invalid);
      failIf(size->width > Limits::maxSizePerspective, "The size filter perspective has too high max width",
             invalid);
      failIf(size->height < Limits::minSizePerspective, "The size filter perspective has too low max height",
             invalid);
      failIf(size->height > Limits::maxSizePerspective, "The size filter perspective has too high max height",
             invalid);
    }
    if (const auto& shortLived = scenario.shortLivedFilter) {
      failIf(shortLived->time < Limits::minShortLivedTime, "The short lived filter has a too low value",
             invalid);
      failIf(shortLived->time > Limits::maxShortLivedTime, "The short lived filter has a too high value",
             invalid);
    }
    // The perspective is a reference by id into the configuration's map. A scenario without one
    // passes, as the lookup is reached only when an id is set.
    failIf(scenario.perspective && configuration_.getPerspectives().count(*scenario.perspective) == 0,
           "Cannot find the perspective for a scenario", invalid);
    // Stands last, so two size filters of which one is out of range are reported by the range and
    // not by this rule.
    failIf(scenario.sizePercentageFilter && scenario.sizePerspectiveFilter,
           "Only one type of size filter is allowed", contradiction);
  }

  static void checkIncludeArea(const IncludeArea& area) {
    failIf(vertexCount(area.vertices) < Limits::minIncludeAreaVertices,
           "Too few vertices in the include area", invalid);
    failIf(vertexCount(area.vertices) > Limits::maxIncludeAreaVertices,
           "Too many vertices in the include area", invalid);
  }

  static void checkExcludeAreas(const std::vector<ExcludeArea>& areas) {
    // Too many areas are reported with the text of too many vertices.
    failIf(sizeOf(areas) > Limits::maxExcludeAreas, "Too many vertices in an exclude area", invalid);
    for (const ExcludeArea& area : areas) {
      failIf(vertexCount(area.vertices) < Limits::minExcludeAreaVertices,
             "Too few vertices in an exclude area", invalid);
      failIf(vertexCount(area.vertices) > Limits::maxExcludeAreaVertices,
             "Too many vertices in an exclude area", invalid);
    }
  }

  static void checkSwayingFilter(const std::optional<SwayingFilter>& filter) {
    if (!filter) return;
    failIf(filter->distance < Limits::minSwayingDistance, "The swaying filter has too low max distance",
           invalid);
    failIf(filter->distance > Limits::maxSwayingDistance, "The swaying filter has too high max distance",
           invalid);
  }

  // An empty list passes. Both bounds are held to the same range before they are compared with
  // each other.
  static void checkSpeedFilters(const std::vector<SpeedFilter>& filters) {
    for (const SpeedFilter& filter : filters) {
      failIf(filter.minSpeed < Limits::minSpeed, "The speed limit filter has too low min speed limit",
             invalid);
      failIf(filter.minSpeed > Limits::maxSpeed, "The speed limit filter has too high min speed limit",
             invalid);
      failIf(filter.maxSpeed < Limits::minSpeed, "The speed limit filter has too low max speed limit",
             invalid);
      failIf(filter.maxSpeed > Limits::maxSpeed, "The speed limit filter has too high max speed limit",
             invalid);
      // Equal bounds are allowed: 20 to 20 passes, 21 to 20 fails.
      failIf(filter.minSpeed > filter.maxSpeed, "The speed limit filter min is higher that max", invalid);
    }
  }

  // A scenario without classifications passes; the policy is asked only about ones that are
  // present.
  void checkClassifications(const Scenario& scenario) const {
    failIf(scenario.objectClassifications && !policy_.isValidConfiguration(*scenario.objectClassifications),
           "One of the classification types is not valid", invalid);
  }

  // Lets fences and counting lines share checkLine while each keeps its own wording. The members
  // are bare pointers, filled with string literals by the callers.
  struct LineMessages {
    const char* tooFew;
    const char* tooMany;
    const char* badDirection;
  };

  static void checkLine(const VertexList& vertices, const std::string& direction,
                        const std::set<std::string>& directions, const LineMessages& messages) {
    failIf(vertexCount(vertices) < Limits::minLineVertices, messages.tooFew, invalid);
    failIf(vertexCount(vertices) > Limits::maxLineVertices, messages.tooMany, invalid);
    failIf(directions.count(direction) == 0, messages.badDirection, invalid);
  }

  static void checkOccupancyThreshold(const OccupancyThreshold& threshold) {
    const int level = threshold.level;
    // The lower bound depends on the operator, while the upper one is shared. For a type other
    // than these two the level is not judged.
    if (threshold.type == OccupancyThresholdOperator::MoreThan) {
      failIf(level < Limits::minLevelWithMoreThan || level > Limits::maxLevel,
             rangeMessage("Expected level to be in [", Limits::minLevelWithMoreThan, Limits::maxLevel,
                          "] with moreThan selected, was ", level),
             invalid);
    }
    if (threshold.type == OccupancyThresholdOperator::LessThan) {
      failIf(level < Limits::minLevelWithLessThan || level > Limits::maxLevel,
             rangeMessage("Expected level to be in [", Limits::minLevelWithLessThan, Limits::maxLevel,
                          "] with lessThan selected, was ", level),
             invalid);
    }
    // Checked whichever operator is selected.
    const int delay = threshold.triggerDelay;
    failIf(delay < Limits::minTriggerDelay || delay > Limits::maxTriggerDelay,
           rangeMessage("Expected triggerDelay to be in [", Limits::minTriggerDelay, Limits::maxTriggerDelay,
                        "], was ", delay),
           invalid);
  }

  // Works in two passes: the first judges each condition by itself, the second compares them with
  // the selected classes. A bad class name or time is therefore reported before a missing
  // selection.
  static void checkIndividualConditions(const MotionScenario& scenario) {
    const std::vector<IndividualCondition>& conditions = scenario.includeArea.conditions;
    // Leaves early because the demand for selected classes further down applies only to areas that
    // have conditions.
    if (conditions.empty()) return;
    failIf(sizeOf(conditions) > Limits::maxIndividualConditions,
           "Too many individual conditions in the include area", invalid);
    std::set<std::string> classes;
    for (const IndividualCondition& condition : conditions) {
      // insert reports false for a class already in the set, so two conditions on "human" fail
      // even if their times agree.
      failIf(!classes.insert(condition.classification).second,
             "Too many individual conditions for one class in the include area", invalid);
      failIf(conditionClasses.count(condition.classification) == 0,
             "The include area individual condition class type is invalid", invalid);
      // The messages spell the PPE class in words.
      const std::string spelled =
          condition.classification == "missing_hardhat" ? "missing hardhat" : condition.classification;
      const std::string head = "The include area individual condition time for " + spelled;
      failIf(condition.time < Limits::minConditionTime, head + " has a too low value", invalid);
      failIf(condition.time > Limits::maxConditionTime, head + " has a too high value", invalid);
    }
    // Also protects the dereference on the next line, which needs the classifications to be
    // present.
    failIf(!scenario.objectClassifications || scenario.objectClassifications->classes.empty(),
           "There are no classifications matching the include area conditions", contradiction);
    const std::set<std::string>& selected = scenario.objectClassifications->classes;
    for (const IndividualCondition& condition : conditions) {
      failIf(!isSelected(condition.classification, selected),
             "Include area condition class does not match selected classification(s)", contradiction);
    }
  }

  // Translates a condition class into the classes that satisfy it. "vehicle" is met by a selection
  // of just "car", while "missing_hardhat" needs "human_head" and is not met by "human" alone.
  static bool isSelected(const std::string& conditionClass, const std::set<std::string>& selected) {
    if (conditionClass == "human") return selected.count("human") > 0;
    if (conditionClass == "missing_hardhat") return selected.count("human_head") > 0;
    // Only "vehicle" gets this far, as the caller has already refused names outside
    // conditionClasses.
    for (const std::string& vehicleClass : conditionVehicleClasses) {
      if (selected.count(vehicleClass) > 0) return true;
    }
    return false;
  }

  void checkMetadataOverlays() {
    // Device id to the overlay number its scenarios use.
    std::map<int, int> overlays;
    const Scenarios& scenarios = configuration_.getScenarios();
    for (const MotionScenario& scenario : scenarios.motionScenarios) checkMetadataOverlay(scenario, overlays);
    for (const FenceScenario& scenario : scenarios.fenceScenarios) checkMetadataOverlay(scenario, overlays);
    // The map has one entry per device, so three scenarios drawing on the same camera count once
    // against the channels.
    failIf(sizeOf(overlays) > channels_, "Too many active devices with overlays", contradiction);
  }

  void checkMetadataOverlay(const Scenario& scenario, std::map<int, int>& overlays) const {
    const bool canDrawInSpecifiedResolutions = application_.canDrawInSpecifiedResolutions.get();
    if (!scenario.metadataOverlay) return;
    // The common checks have made sure the first device exists.
    const Device* device = findDevice(configuration_, scenario.devices.front());
    // An overlay on an inactive device is neither checked nor counted.
    if (device == nullptr || !device->isActive()) return;
    const int overlay = *scenario.metadataOverlay;
    const std::optional<StreamDrawing> drawing = configuration_.getStreamDrawing(overlay);
    failIf(!drawing,
           "Scenario references a metadata overlay object that does not exist in the metadata overlay array",
           contradiction);
    // emplace keeps an existing entry, so the first scenario on a device sets the number and later
    // ones are compared with it: overlay 1 followed by overlay 2 on the same device fails.
    const auto [entry, added] = overlays.emplace(device->getId(), overlay);
    if (!added) {
      failIf(entry->second != overlay,
             "Two scenarios on the same device have different metadata overlay resolutions", contradiction);
      // The drawing behind this number was judged when the entry was added, so it need not be
      // judged again.
      return;
    }
    const bool hasResolutions = !drawing->getResolutions().empty();
    // This rule and the next leave two valid forms: draw on all resolutions with an empty list, or
    // on named ones with a list that is not empty.
    failIf(drawing->shouldDrawOnAllResolutions() && hasResolutions,
           "Resolution array should be empty when drawing on all resolutions.", contradiction);
    failIf(!drawing->shouldDrawOnAllResolutions() && !hasResolutions,
           "Resolution array should not be empty when trying to draw on specific resolutions.",
           contradiction);
    failIf(hasResolutions && !canDrawInSpecifiedResolutions, "Camera cannot draw in specified resolutions",
           contradiction);
  }

  void checkPerspectives() const {
    const std::map<int, Perspective>& perspectives = configuration_.getPerspectives();
    failIf(sizeOf(perspectives) > Limits::maxPerspectives, "Too many perspectives", invalid);
    for (const auto& [id, perspective] : perspectives) checkPerspective(id, perspective);
  }

  // Judges the bars one by one first, then the camera the perspective belongs to, and last each
  // pair of bars. The pairs come last because they compare ratios derived from bars already known
  // to be within the limits.
  void checkPerspective(int id, const Perspective& perspective) const {
    for (const PerspectiveBar& bar : perspective.bars) {
      failIf(bar.height < Limits::minBarHeight, "The real height of a perspective bar is too low", invalid);
      failIf(bar.height > Limits::maxBarHeight, "The real height of a perspective bar is too high", invalid);
    }
    failIf(sizeOf(perspective.bars) < Limits::minBars, "Too few bars in the perspective", invalid);
    failIf(sizeOf(perspective.bars) > Limits::maxBars, "Too many bars in the perspective", invalid);
    for (const PerspectiveBar& bar : perspective.bars) {
      failIf(isOutsideScene(bar.x1) || isOutsideScene(bar.y1) || isOutsideScene(bar.x2) ||
                 isOutsideScene(bar.y2),
             "A perspective bar is outside the scene", invalid);
    }
    checkPerspectiveDevice(id);

    std::vector<ValidationPerspectiveBar> bars;
    for (const PerspectiveBar& bar : perspective.bars) {
      // y1 has to be the smaller end. Equal ends pass and give a height of 0.
      failIf(bar.y1 > bar.y2, "A perspective bar is upside down", invalid);
      // Measured in scene coordinates, which run from -1 to 1, so the value is at most 2 despite
      // its name.
      const double pixelHeight = std::fabs(static_cast<double>(bar.y2) - static_cast<double>(bar.y1));
      // The ratio is the height in the scene per unit of real height: a bar from -0.5 to 0.5 with
      // height 200 gives 1 / 200 = 0.005.
      bars.push_back({bar.y1, pixelHeight, pixelHeight / bar.height});
    }
    // An absolute tolerance, used for positions and ratios alike. For bars of length 1, heights
    // 200 and 201 give ratios about 0.000025 apart, which is more than 0.00001 and so counts as
    // different.
    const double tolerance = 1e-5f;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      // Starting after i visits each pair once and never compares a bar with itself.
      for (std::size_t j = i + 1; j < bars.size(); ++j) {
        const ValidationPerspectiveBar& a = bars[i];
        const ValidationPerspectiveBar& b = bars[j];
        // The first two rules tie position and ratio together: bars agree in both or in neither.
        const bool samePosition = std::fabs(a.position - b.position) < tolerance;
        const bool sameRatio = std::fabs(a.conversionRatio - b.conversionRatio) < tolerance;
        failIf(samePosition && !sameRatio, "Two perspective bars at the same position contradict eachother",
               contradiction);
        failIf(!samePosition && sameRatio, "Two perspective bars at different position contradict eachother",
               contradiction);
        // The bar placed higher may not have the larger ratio: 0.005 above 0.004 fails, 0.004
        // above 0.005 passes.
        failIf(a.isAbove(b) && a.conversionRatio > b.conversionRatio,
               "A perspective bar placed higher than another bar has a higher conversion ratio",
               contradiction);
        // The mirror of the rule before. It is needed because a pair is seen in one order only,
        // and either bar may be the higher one.
        failIf(b.isAbove(a) && a.conversionRatio < b.conversionRatio,
               "A perspective bar placed lower than another bar has a lower conversion ratio", contradiction);
      }
    }
  }

  // The edges themselves, -1 and 1, still belong to the scene.
  static bool isOutsideScene(float coordinate) { return coordinate > 1 || coordinate < -1; }

  // Every camera of the scenarios that use the perspective must be one and the same.
  void checkPerspectiveDevice(int id) const {
    const Device* camera = nullptr;
    for (const Scenario* scenario : configuration_.getAllScenarios()) {
      // An empty optional is unequal to every id, so scenarios without a perspective are skipped
      // too.
      if (scenario->perspective != id) continue;
      for (int deviceId : scenario->devices) {
        const Device* device = findDevice(configuration_, deviceId);
        if (device == nullptr || device->getType() != Keys::camera) continue;
        // Comparing addresses is enough, as findDevice returns the same address for the same id.
        // Several scenarios on one camera therefore pass.
        failIf(camera != nullptr && camera != device, "A perspective can only exist for one device",
               contradiction);
        camera = device;
      }
    }
    // Also refuses a perspective that no scenario uses, or that is used only by scenarios without
    // a camera.
    failIf(camera == nullptr, "Found a perspective that is not connected to a device", contradiction);
  }

  // Every active camera must offer every resolution that any scenario's
  // stream drawing names, whichever device the scenario runs on.
  bool overlayResolutionsSupported() const {
    for (const Device& device : configuration_.getDevices()) {
      if (!device.isActive() || device.getType() != Keys::camera) continue;
      const auto source = video_.sources.find(device.getId());
      // checkDevices has already refused a camera without a source; the test keeps the iterator
      // valid for the next line.
      if (source == video_.sources.end()) continue;
      const std::vector<ovk::Resolution>& offered = source->second.resolutions;
      for (const Scenario* scenario : configuration_.getAllScenarios()) {
        if (!scenario->metadataOverlay) continue;
        const std::optional<StreamDrawing> drawing =
            configuration_.getStreamDrawing(*scenario->metadataOverlay);
        // The rule that a drawing must exist is applied only to motion and fence scenarios on
        // active devices, so for others it can be absent here and there is nothing to compare.
        if (!drawing) continue;
        for (const ovk::Resolution& resolution : drawing->getResolutions()) {
          if (std::find(offered.begin(), offered.end(), resolution) == offered.end()) return false;
        }
      }
    }
    return true;
  }

 public:
  // The first vertex of an area or line outside the scene, in the order
  // the scenario rules run, as its finding.
  std::optional<std::string> vertexOutsideScene() const {
    const Scenarios& scenarios = configuration_.getScenarios();
    std::optional<std::string> found;
    // Captures the result by reference and does nothing once it is set, so the loops below can run
    // on and the first finding stays. A typical text is "A vertex of the fence of scenario 3 is
    // outside the scene".
    const auto check = [&found](const Scenario& scenario, const VertexList& vertices, const char* what) {
      if (found || !hasVertexOutsideScene(vertices)) return;
      found = std::string("A vertex of ") + what + " of scenario " + std::to_string(scenario.id) +
              " is outside the scene";
    };
    for (const MotionScenario& scenario : scenarios.motionScenarios) {
      check(scenario, scenario.includeArea.vertices, "the include area");
      for (const ExcludeArea& area : scenario.excludeAreas) check(scenario, area.vertices, "an exclude area");
    }
    for (const FenceScenario& scenario : scenarios.fenceScenarios) check(scenario, scenario.fence.vertices, "the fence");
    for (const CrosslineCountingScenario& scenario : scenarios.crosslineCountingScenarios) {
      check(scenario, scenario.countingLine.vertices, "the counting line");
    }
    for (const OccupancyInAreaScenario& scenario : scenarios.occupancyInAreaScenarios) {
      check(scenario, scenario.includeArea.vertices, "the include area");
      for (const ExcludeArea& area : scenario.excludeAreas) check(scenario, area.vertices, "an exclude area");
    }
    return found;
  }

 private:
  // Tests x and y alike, since both share the flat list and the same edge on either side of zero.
  static bool hasVertexOutsideScene(const VertexList& vertices) {
    const double edge = Limits::sceneEdge;
    // Written so that a coordinate that is not a number is outside too.
    return std::any_of(vertices.begin(), vertices.end(), [edge](double v) { return !(v >= -edge && v <= edge); });
  }

  const Configuration& configuration_;
  const ApplicationCapabilities& application_;
  const VideoCapabilities& video_;
  const RadarCapabilities& radar_;
  const AnalyticsCapabilities& analytics_;
  const ClassificationConfigurationPolicy& policy_;
  const ProductOffer* offer_;  // null: kinds and classes are not held to an offer
  // Must stay declared after radar_, because members are initialised in the order of declaration.
  const int radarCount_;
  int channels_ = 0;  // read by the device rules, used by the later groups
};

}  // namespace

namespace {

// Turns the validator's outcome into a result. Only CGI_Exception is caught; another exception
// goes on to the caller.
ValidationResult validateWith(const Configuration& configuration, const ValidationSnapshot& snapshot,
                              const ClassificationConfigurationPolicy& policy, const ProductOffer* offer,
                              Findings findings) {
  ValidationResult result;
  try {
    Validator validator(configuration, snapshot, policy, offer);
    if (!validator.run()) {
      result.setWarning(ValidationWarning::UnsupportedOverlayResolution);
      result.status = invalid;
      result.message = "An overlay resolution is invalid";
    }
    // Reached only when no rule failed, but also after an overlay warning, so a result can carry
    // both warnings.
    if (const std::optional<std::string> outside = validator.vertexOutsideScene()) {
      result.setWarning(ValidationWarning::VertexOutsideScene);
      result.outsideVertex = *outside;
      // The overlay finding keeps the status and message when both apply; the vertex is then found
      // only in outsideVertex.
      if (result.message.empty()) {
        result.status = invalid;
        result.message = *outside;
      }
    }
  } catch (const CGI_Exception& e) {
    // The rules throw before either warning is set, so a result with this error holds no warning
    // from above.
    result.setError(ValidationError::RuleViolated);
    result.status = e.getStatus();
    result.message = e.getMessage();
    // The text is passed as an argument and not as the format, since it can contain configured
    // text, such as a device type, with a percent sign. Warnings are not logged here.
    if (findings == Findings::Logged) ovk::log::write(LOG_WARNING, "%s\n", e.what());
  }
  return result;
}

}  // namespace

// Without an offer checkOffered returns at once, so kinds and classes are not compared with what
// the product lists.
ValidationResult validate(const Configuration& configuration, const ValidationSnapshot& snapshot,
                          const ClassificationConfigurationPolicy& policy, Findings findings) {
  return validateWith(configuration, snapshot, policy, nullptr, findings);
}

ValidationResult validate(const Configuration& configuration, const ValidationSnapshot& snapshot,
                          const ClassificationConfigurationPolicy& policy, const ProductOffer& offer,
                          Findings findings) {
  return validateWith(configuration, snapshot, policy, &offer, findings);
}

// Flattens the pairs: [[0.1, 0.2], [0.3, 0.4]] becomes 0.1, 0.2, 0.3, 0.4. The result always has
// an even, nonzero length, which vertexCount builds on. How many vertices a shape may have and
// whether they lie in the scene is left to the validator.
VertexList unpackVertices(const json_t& object) {
  const json_t* array = Json::getArray(&object, Keys::vertices);
  failIf(array == nullptr, "Cannot find an array containing vertices for a polygon",
         CGI_Status::MissingParameter);
  failIf(json_array_size(array) == 0, "Cannot find any vertices for a polygon", invalid);
  VertexList vertices;
  for (std::size_t i = 0; i < json_array_size(array); ++i) {
    // A borrowed reference that stays owned by the array, so it is not released here.
    json_t* vertex = json_array_get(array, i);
    failIf(vertex == nullptr, "Cannot get a vertex", CGI_Status::MissingParameter);
    double x = 0;
    double y = 0;
    // F takes integers as well as reals, and the exclamation mark demands that no item is left
    // over: [1, 0] is accepted, [0.1, 0.2, 0.3] is not.
    failIf(json_unpack(vertex, "[FF!]", &x, &y) != 0, "Cannot unpack a vertex", invalid);
    vertices.push_back(x);
    vertices.push_back(y);
  }
  return vertices;
}

std::size_t getNumberOfCharacters(const std::string& text) {
  std::size_t characters = 0;
  for (const char c : text) {
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx and are skipped.
    // "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return characters;
}

}  // namespace scw::Config::Parser
