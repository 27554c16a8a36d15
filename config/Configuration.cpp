/*
 * Looks up, filters and prunes the parsed scenario configuration. The queries walk the per-kind
 * lists of scenarios_ in one fixed order and hand out ids, class sets or pointers into those
 * lists, while the device and drawing lookups return copies. Pruning splits the scenarios by their
 * first device: those on active devices stay in scenarios_, the rest move to inactiveScenarios_,
 * which the walks over all scenarios do not visit. Because pruning replaces the lists, pointers
 * have to be fetched after it. The free functions turn configuration words into enum values and
 * operators into display text.
 */
#include "config/Configuration.h"

#include <map>

#include "config/ClassificationConstants.h"

namespace scw {
namespace {

// The match is exact, case included: "motion" is found, while "Motion" ends up as Type::Unknown in
// getEnum.
const std::map<std::string, ConfigScenarioUtility::Type> kindWords = {
    {"motion", ConfigScenarioUtility::Type::Motion},
    {"fence", ConfigScenarioUtility::Type::Fence},
    {"crosslinecounting", ConfigScenarioUtility::Type::CrosslineCounting},
    {"occupancyInArea", ConfigScenarioUtility::Type::OccupancyInArea},
};

const std::map<std::string, Config::OccupancyThresholdOperator> operatorWords = {
    {"moreThan", Config::OccupancyThresholdOperator::MoreThan},
    {"lessThan", Config::OccupancyThresholdOperator::LessThan},
};

const std::map<Config::OccupancyThresholdOperator, std::string> operatorNiceNames = {
    {Config::OccupancyThresholdOperator::MoreThan, "More than"},
    {Config::OccupancyThresholdOperator::LessThan, "Less than"},
};

// Appends a pointer to each scenario of the list; const lists give const pointers.
template <typename Pointer, typename List>
void appendPointers(std::vector<Pointer>& out, List& scenarios) {
  // The loop variable has to be a reference, as the address of a copy would dangle after the
  // iteration. Pointers to the derived scenario types convert to Pointer, so lists of different
  // kinds can share one vector of base pointers.
  for (auto& scenario : scenarios) out.push_back(&scenario);
}

// Every scenario of the lists, in the order of the walks over all scenarios.
std::vector<const Config::Scenario*> allOf(const Config::Scenarios& scenarios) {
  // The non-const getAllScenarios repeats this order by hand. A new kind of scenario has to be
  // added in both places and in forEachKind; left out of the latter, its scenarios would be lost
  // on pruning.
  std::vector<const Config::Scenario*> all;
  appendPointers(all, scenarios.fenceScenarios);
  appendPointers(all, scenarios.motionScenarios);
  appendPointers(all, scenarios.crosslineCountingScenarios);
  appendPointers(all, scenarios.occupancyInAreaScenarios);
  return all;
}

// Goes by each scenario's type word, not by the list that holds it. The lists are a parameter so
// that running and set-aside scenarios share the code. A repeated id is returned as often as it
// occurs.
std::vector<int> idsOfKind(const Config::Scenarios& scenarios, ConfigScenarioUtility::Type kind) {
  std::vector<int> ids;
  for (const Config::Scenario* scenario : allOf(scenarios)) {
    if (ConfigScenarioUtility::getEnum(scenario->type) == kind) ids.push_back(scenario->id);
  }
  return ids;
}

}  // namespace

namespace ConfigScenarioUtility {

Type getEnum(const std::string& word) {
  const auto found = kindWords.find(word);
  return found == kindWords.end() ? Type::Unknown : found->second;
}

}  // namespace ConfigScenarioUtility

namespace Config {

// Holds only when humanHead is the sole class: humanHead together with a second class, an empty
// set, or no classifications at all gives false.
bool isMissingHardHat(const MotionScenario& scenario) {
  return scenario.objectClassifications &&
         scenario.objectClassifications->classes == std::set<std::string>{Classification::humanHead};
}

std::set<std::string> IncludeArea::getClassifications() const {
  std::set<std::string> classes;
  for (const auto& condition : conditions) classes.insert(condition.classification);
  return classes;
}

// An unknown word gives nullopt instead of a default operator, so the caller decides how to treat
// it.
std::optional<OccupancyThresholdOperator> getThresholdOperatorType(const std::string& word) {
  const auto found = operatorWords.find(word);
  if (found == operatorWords.end()) return std::nullopt;
  return found->second;
}

std::string getThresholdOperatorTypeNiceName(OccupancyThresholdOperator op) {
  const auto found = operatorNiceNames.find(op);
  return found == operatorNiceNames.end() ? std::string() : found->second;
}

}  // namespace Config

// Searches only the devices still held, so after pruning the id of an inactive device gives
// nullopt.
std::optional<Config::Device> Configuration::getDevice(int id) const {
  for (const auto& device : devices_) {
    if (device.getId() == id) return device;
  }
  return std::nullopt;
}

std::optional<Config::StreamDrawing> Configuration::getStreamDrawing(int id) const {
  for (const auto& drawing : streamDrawings_) {
    if (drawing.getId() == id) return drawing;
  }
  return std::nullopt;
}

std::vector<const Config::Scenario*> Configuration::getAllScenarios() const { return allOf(scenarios_); }

std::vector<Config::Scenario*> Configuration::getAllScenarios() {
  std::vector<Config::Scenario*> all;
  appendPointers(all, scenarios_.fenceScenarios);
  appendPointers(all, scenarios_.motionScenarios);
  appendPointers(all, scenarios_.crosslineCountingScenarios);
  appendPointers(all, scenarios_.occupancyInAreaScenarios);
  return all;
}

std::vector<int> Configuration::getScenarioIds() const {
  std::vector<int> ids;
  for (const Config::Scenario* scenario : getAllScenarios()) ids.push_back(scenario->id);
  return ids;
}

std::vector<int> Configuration::getScenarioIds(ConfigScenarioUtility::Type kind) const {
  return idsOfKind(scenarios_, kind);
}

std::vector<int> Configuration::getInactiveScenarioIds(ConfigScenarioUtility::Type kind) const {
  return idsOfKind(inactiveScenarios_, kind);
}

// The pointers keep the derived type, so callers reach the counting fields without a cast.
std::vector<const Config::CrosslineCountingScenario*> Configuration::getCountScenarios() const {
  std::vector<const Config::CrosslineCountingScenario*> scenarios;
  appendPointers(scenarios, scenarios_.crosslineCountingScenarios);
  return scenarios;
}

std::vector<const Config::OccupancyInAreaScenario*> Configuration::getOccupancyInAreaScenarios() const {
  std::vector<const Config::OccupancyInAreaScenario*> scenarios;
  appendPointers(scenarios, scenarios_.occupancyInAreaScenarios);
  return scenarios;
}

std::vector<const Config::Scenario*> Configuration::getAlarmScenarios() const {
  std::vector<const Config::Scenario*> scenarios;
  appendPointers(scenarios, scenarios_.fenceScenarios);
  appendPointers(scenarios, scenarios_.motionScenarios);
  return scenarios;
}

// The union over the running scenarios: {human, car} and {car, bus} give {bus, car, human}. After
// pruning, a class that only set-aside scenarios ask for is not in it.
std::set<std::string> Configuration::getRequestedClasses() const {
  std::set<std::string> classes;
  for (const Config::Scenario* scenario : getAllScenarios()) {
    if (scenario->objectClassifications) {
      classes.insert(scenario->objectClassifications->classes.begin(),
                     scenario->objectClassifications->classes.end());
    }
  }
  return classes;
}

std::map<int, std::set<std::string>> Configuration::getRequestedScenarioClasses() const {
  std::map<int, std::set<std::string>> classes;
  for (const Config::Scenario* scenario : getAllScenarios()) {
    // Assigns instead of inserting, so a later scenario in the walk replaces an earlier one with
    // the same id: fence 5 with {human} followed by motion 5 without classifications leaves 5 with
    // an empty set.
    classes[scenario->id] =
        scenario->objectClassifications ? scenario->objectClassifications->classes : std::set<std::string>();
  }
  return classes;
}

void Configuration::removeStreamDrawings() {
  streamDrawings_.clear();
  for (Config::Scenario* scenario : getAllScenarios()) scenario->metadataOverlay.reset();
}

namespace {

// Appends the scenarios of the list that run on the device, and the
// perspectives they use.
template <typename ScenarioType>
void takeScenariosOf(int device, const std::vector<ScenarioType>& from, std::vector<ScenarioType>& to,
                     const std::map<int, Config::Perspective>& perspectives,
                     std::map<int, Config::Perspective>& keptPerspectives) {
  for (const ScenarioType& scenario : from) {
    // Only the first device counts: a scenario with devices 2 and 1 is taken for 2 and skipped for
    // 1, so it is not listed twice. The empty test has to come first, as front() on an empty
    // vector is undefined.
    if (scenario.devices.empty() || scenario.devices.front() != device) continue;
    to.push_back(scenario);
    if (!scenario.perspective) continue;
    // A perspective number without an entry is passed over quietly and the scenario is still kept.
    // Scenarios that share a perspective write the same entry again.
    const auto perspective = perspectives.find(*scenario.perspective);
    if (perspective != perspectives.end()) keptPerspectives[perspective->first] = perspective->second;
  }
}

// Appends the scenarios of the list whose first device is none of the active ones.
template <typename ScenarioType>
void setAsideScenariosOf(const std::set<int>& active, const std::vector<ScenarioType>& from,
                         std::vector<ScenarioType>& to) {
  for (const ScenarioType& scenario : from) {
    // The complement of the test in takeScenariosOf, taken over all active devices at once, so a
    // scenario without devices lands here.
    if (scenario.devices.empty() || active.count(scenario.devices.front()) == 0) to.push_back(scenario);
  }
}

// Calls use(from list, to list) for each kind's lists.
template <typename Use>
void forEachKind(const Config::Scenarios& from, Config::Scenarios& to, Use use) {
  // Each call passes a different scenario type, so use has to be generic, like the lambdas with
  // auto parameters in pruneInactiveDevices.
  use(from.fenceScenarios, to.fenceScenarios);
  use(from.motionScenarios, to.motionScenarios);
  use(from.crosslineCountingScenarios, to.crosslineCountingScenarios);
  use(from.occupancyInAreaScenarios, to.occupancyInAreaScenarios);
}

}  // namespace

// Collects into locals, because the members are still being read until the end. With devices 1 and
// 2 active, 3 inactive, and fence scenarios A on 2, B on 3 and C on 1, scenarios_ becomes C, A and
// inactiveScenarios_ gets B.
void Configuration::pruneInactiveDevices() {
  std::vector<Config::Device> devices;
  Config::Scenarios scenarios;
  std::map<int, Config::Perspective> perspectives;
  std::set<int> active;
  for (const Config::Device& device : devices_) {
    if (!device.isActive()) continue;
    const int id = device.getId();
    forEachKind(scenarios_, scenarios, [&](const auto& from, auto& to) {
      takeScenariosOf(id, from, to, perspectives_, perspectives);
    });
    devices.push_back(device);
    active.insert(id);
  }
  // Has to run before scenarios_ is replaced, since it reads the full lists. It appends, but a
  // second pruning straight after adds nothing, as the scenarios left all run on active devices.
  forEachKind(scenarios_, inactiveScenarios_,
              [&](const auto& from, auto& to) { setAsideScenariosOf(active, from, to); });
  // From here on, scenario pointers handed out earlier are invalid. Perspectives that only
  // set-aside scenarios use are dropped.
  devices_ = std::move(devices);
  scenarios_ = std::move(scenarios);
  perspectives_ = std::move(perspectives);
}

}  // namespace scw
