/*
 * Checks how a Configuration built directly from its parts answers questions: the order in which
 * scenarios are walked, lookups by id, the classes requested, and what removing stream drawings
 * changes. The small factories give each scenario kind known classes and overlay numbers, and
 * mixed() joins them into one configuration with repeated ids, on which the order and lookup tests
 * rely. The last tests cover the exact words for scenario kinds, threshold operators and devices,
 * and the classes named by area conditions.
 */
#include "config/Configuration.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scw {
namespace {

using Config::Classifications;

// Vertices are a flat list of x, y pairs: these eight numbers are the four corners, and the four
// in line are the points (0, -0.5) and (0, 0.5).
const Config::VertexList square = {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5};
const Config::VertexList line = {0, -0.5, 0, 0.5};

// Without classes the optional stays unset, which means no restriction and is a different state
// from a set of names. The overlay number is set so that its removal can be seen.
Config::MotionScenario motion(int id, std::optional<std::set<std::string>> classes = std::nullopt) {
  Config::MotionScenario scenario(id, "Motion", "motion", {1}, Config::IncludeArea(square));
  if (classes) scenario.objectClassifications = Classifications(*classes);
  scenario.metadataOverlay = 1;
  return scenario;
}

Config::FenceScenario fence(int id, std::set<std::string> classes) {
  Config::FenceScenario scenario(id, "Fence", "fence", {1}, Config::Fence(line, "leftToRight"));
  scenario.objectClassifications = Classifications(classes);
  scenario.metadataOverlay = 2;
  return scenario;
}

Config::CrosslineCountingScenario counting(int id, std::set<std::string> classes) {
  Config::CrosslineCountingScenario scenario(id, "Count", "crosslinecounting", {1},
                                             Config::CountingLine(line, "rightToLeft"),
                                             Config::PassthroughThresholdConfiguration(false, 10),
                                             Config::AccumulatedCounts(), Config::EventInterval(false));
  scenario.objectClassifications = Classifications(classes);
  scenario.metadataOverlay = 3;
  return scenario;
}

// Sets no overlay number, unlike the other three factories, so removing stream drawings also meets
// a scenario that had none.
Config::OccupancyInAreaScenario occupancy(int id, std::set<std::string> classes) {
  Config::OccupancyInAreaScenario scenario(
      id, "Occupancy", "occupancyInArea", {1}, Config::IncludeArea(square),
      Config::OccupancyThreshold(true, 3, Config::OccupancyThresholdOperator::MoreThan, 0),
      Config::EventInterval(true));
  scenario.objectClassifications = Classifications(classes);
  return scenario;
}

// One scenario of each kind, listed in member order, and the same motion
// id twice.
Configuration mixed() {
  // The constructor takes fence, counting, occupancy and then motion scenarios, while the walk
  // goes fence, motion, counting, occupancy. The ids are spread so that the two orders cannot be
  // confused.
  const Config::Scenarios scenarios({fence(2, {"car"})}, {counting(3, {"bus", "car"})},
                                    {occupancy(4, {"human"})},
                                    {motion(1), motion(5, {{"truck"}}), motion(1, {{"human"}})});
  // Device 1 and stream drawing 1 each appear twice with different contents, so a lookup that
  // returned the later entry would be noticed.
  return Configuration({Config::Device(1, 0, "camera", true), Config::Device(2, 0, "radar", true),
                        Config::Device(1, 90, "radar", false)},
                       scenarios,
                       {Config::StreamDrawing(1, true, {}), Config::StreamDrawing(1, false, {{640, 480}})},
                       {{7, Config::Perspective{}}});
}

// Keeps order and duplicates, so the tests compare the walk itself and not just which ids occur.
std::vector<int> idsOf(const std::vector<const Config::Scenario*>& scenarios) {
  std::vector<int> ids;
  for (const Config::Scenario* scenario : scenarios) ids.push_back(scenario->id);
  return ids;
}

// The fence with id 2 comes first, then the motion scenarios 1, 5 and 1 in their stored order,
// then 3 and 4. Alarm scenarios are the fence and motion part of that walk. Asking by kind filters
// it, and Unknown matches nothing.
TEST(Configuration, WalksScenariosFenceMotionCountingOccupancy) {
  const Configuration configuration = mixed();
  EXPECT_EQ(idsOf(configuration.getAllScenarios()), (std::vector<int>{2, 1, 5, 1, 3, 4}));
  EXPECT_EQ(configuration.getScenarioIds(), (std::vector<int>{2, 1, 5, 1, 3, 4}));
  EXPECT_EQ(idsOf(configuration.getAlarmScenarios()), (std::vector<int>{2, 1, 5, 1}));
  ASSERT_EQ(configuration.getCountScenarios().size(), 1u);
  EXPECT_EQ(configuration.getCountScenarios()[0]->countingLine.countingDirection, "rightToLeft");
  ASSERT_EQ(configuration.getOccupancyInAreaScenarios().size(), 1u);
  EXPECT_EQ(configuration.getOccupancyInAreaScenarios()[0]->id, 4);

  struct Case {
    ConfigScenarioUtility::Type kind;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {ConfigScenarioUtility::Type::Motion, {1, 5, 1}},
      {ConfigScenarioUtility::Type::Fence, {2}},
      {ConfigScenarioUtility::Type::CrosslineCounting, {3}},
      {ConfigScenarioUtility::Type::OccupancyInArea, {4}},
      {ConfigScenarioUtility::Type::Unknown, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configuration.getScenarioIds(c.kind), c.ids) << static_cast<int>(c.kind);

  // A default-constructed configuration must answer with empty collections.
  const Configuration empty;
  EXPECT_TRUE(empty.getAllScenarios().empty());
  EXPECT_TRUE(empty.getAlarmScenarios().empty());
  EXPECT_TRUE(empty.getRequestedClasses().empty());
  EXPECT_TRUE(empty.getRequestedScenarioClasses().empty());
}

// The union over all scenarios merges repeated names, and the motion scenario without classes adds
// nothing to it.
TEST(Configuration, RequestedClassesOverAllScenarios) {
  const Configuration configuration = mixed();
  EXPECT_EQ(configuration.getRequestedClasses(), (std::set<std::string>{"bus", "car", "human", "truck"}));
  // The second scenario with id 1 is walked last of the two and wins.
  const std::map<int, std::set<std::string>> expected = {
      {1, {"human"}}, {2, {"car"}}, {3, {"bus", "car"}}, {4, {"human"}}, {5, {"truck"}}};
  EXPECT_EQ(configuration.getRequestedScenarioClasses(), expected);

  // A scenario without classes still gets its key in the per-scenario map, with an empty set,
  // although the union is empty.
  const Configuration unrestricted({}, Config::Scenarios({}, {}, {}, {motion(9)}), {}, {});
  EXPECT_TRUE(unrestricted.getRequestedClasses().empty());
  EXPECT_EQ(unrestricted.getRequestedScenarioClasses(), (std::map<int, std::set<std::string>>{{9, {}}}));
}

// Both lookups return the first match: device 1 is the camera with rotation 0, not the radar
// turned by 90. An id that is not present gives an empty optional.
TEST(Configuration, LooksUpTheFirstDeviceAndStreamDrawingOfAnId) {
  const Configuration configuration = mixed();
  ASSERT_TRUE(configuration.getDevice(1).has_value());
  EXPECT_EQ(configuration.getDevice(1)->getType(), "camera");
  EXPECT_EQ(configuration.getDevice(1)->getRotation(), 0);
  EXPECT_FALSE(configuration.getDevice(3).has_value());
  ASSERT_TRUE(configuration.getStreamDrawing(1).has_value());
  EXPECT_TRUE(configuration.getStreamDrawing(1)->shouldDrawOnAllResolutions());
  EXPECT_FALSE(configuration.getStreamDrawing(2).has_value());
}

TEST(Configuration, RemovingStreamDrawingsClearsEveryOverlayNumber) {
  Configuration configuration = mixed();
  // Taken before the change, to show that the removal does not reach into copies.
  const Configuration before = configuration;
  configuration.removeStreamDrawings();
  EXPECT_FALSE(configuration.getStreamDrawing(1).has_value());
  for (const Config::Scenario* scenario : configuration.getAllScenarios()) {
    EXPECT_FALSE(scenario->metadataOverlay.has_value()) << scenario->id;
  }
  // The copy made before is a value of its own.
  EXPECT_TRUE(before.getStreamDrawing(1).has_value());
  // The 2 is the overlay number that fence() sets. The lines after it check that devices and
  // perspectives are left alone by the removal.
  EXPECT_EQ(before.getScenarios().fenceScenarios[0].metadataOverlay, 2);
  EXPECT_EQ(configuration.getDevices().size(), 3u);
  EXPECT_EQ(configuration.getPerspectives().count(7), 1u);

  // There is no stream drawing to remove here, but the fence still carries its overlay number.
  // Clearing the numbers must not hinge on finding a drawing.
  Configuration withoutDrawings({}, Config::Scenarios({fence(1, {})}, {}, {}, {}), {}, {});
  withoutDrawings.removeStreamDrawings();
  EXPECT_FALSE(withoutDrawings.getScenarios().fenceScenarios[0].metadataOverlay.has_value());
}

// Words match by exact spelling and case. An unmatched scenario kind becomes Unknown, whereas an
// unmatched operator gives an empty optional.
TEST(ConfigWords, KindsOperatorsAndPrimaryDevicesByExactWord) {
  struct KindCase {
    const char* word;
    ConfigScenarioUtility::Type kind;
  };
  const KindCase kinds[] = {
      {"motion", ConfigScenarioUtility::Type::Motion},
      {"fence", ConfigScenarioUtility::Type::Fence},
      {"crosslinecounting", ConfigScenarioUtility::Type::CrosslineCounting},
      {"occupancyInArea", ConfigScenarioUtility::Type::OccupancyInArea},
      {"Motion", ConfigScenarioUtility::Type::Unknown},
      {"occupancyinarea", ConfigScenarioUtility::Type::Unknown},
      {"", ConfigScenarioUtility::Type::Unknown},
  };
  for (const auto& c : kinds) EXPECT_EQ(ConfigScenarioUtility::getEnum(c.word), c.kind) << c.word;

  EXPECT_EQ(Config::getThresholdOperatorType("moreThan"), Config::OccupancyThresholdOperator::MoreThan);
  EXPECT_EQ(Config::getThresholdOperatorType("lessThan"), Config::OccupancyThresholdOperator::LessThan);
  EXPECT_FALSE(Config::getThresholdOperatorType("MoreThan").has_value());
  EXPECT_FALSE(Config::getThresholdOperatorType("less than").has_value());
  EXPECT_EQ(Config::getThresholdOperatorTypeNiceName(Config::OccupancyThresholdOperator::MoreThan),
            "More than");
  EXPECT_EQ(Config::getThresholdOperatorTypeNiceName(Config::OccupancyThresholdOperator::LessThan),
            "Less than");
  // The cast makes a value that is neither of the two operators; the name function answers it with
  // an empty string.
  EXPECT_EQ(Config::getThresholdOperatorTypeNiceName(static_cast<Config::OccupancyThresholdOperator>(2)), "");

  // Only the exact word "radar" makes a device non-primary, so an empty type, an unknown one and
  // "Radar" all count as primary.
  for (const char* type : {"camera", "", "Radar", "thermal"}) {
    EXPECT_TRUE(Config::Device(1, 0, type, true).isPrimary()) << type;
  }
  EXPECT_FALSE(Config::Device(1, 0, "radar", true).isPrimary());
}

// Two conditions name "human" with different times; the result is a set, so the class appears
// once.
TEST(ConfigIncludeArea, ClassificationsOfItsConditions) {
  const Config::IncludeArea area(square, {{"human", 10, 1}, {"vehicle", 20, 2}, {"human", 30, 1}});
  EXPECT_EQ(area.getClassifications(), (std::set<std::string>{"human", "vehicle"}));
  EXPECT_TRUE(Config::IncludeArea(square).getClassifications().empty());
}

}  // namespace
}  // namespace scw
