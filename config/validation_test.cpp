/*
 * Tests the rules that decide whether a parsed configuration is accepted, and two helpers of the
 * parser. Tables drive the validation tests: a case takes a valid setup, changes it, and has the
 * configuration judged against the device's capabilities and the classification policy. Status,
 * message, error and warning flags and the log are then compared. A result carries one message, so
 * a case that breaks several rules pins the order in which they are checked. A new case should
 * break just the rule it names, because an earlier rule would otherwise answer first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "config/ConfigValidation.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using namespace Config;
using Parser::ValidationError;
using Parser::ValidationWarning;

// A flat list of x and y values: vertices(4) holds 8 zeros. Points at the origin lie inside the
// scene, so only rules on the number of vertices can object. The count must not be negative, since
// the cast would turn it into a huge size.
VertexList vertices(int count) {
  return VertexList(2 * static_cast<std::size_t>(count), 0.0);
}

// Valid as it stands: four vertices lie within the 3 to 20 an include area may have. Classes,
// filters, perspective and overlay are left to the case that tests them.
MotionScenario motion(int id, std::vector<int> devices = {1}) {
  return MotionScenario(id, "Area", "motion", devices, IncludeArea(vertices(4)));
}

// Two vertices are the fewest a fence may have; the most is 10.
FenceScenario fence(int id, std::vector<int> devices = {1}) {
  return FenceScenario(id, "Gate", "fence", devices, Fence(vertices(2), "leftToRight"));
}

// Passthrough is switched off by the false, yet the period is checked all the same, so the default
// of 10 has to lie in the range 1 to 10000.
CrosslineCountingScenario counting(int id, int period = 10) {
  return CrosslineCountingScenario(
      id, "Door", "crosslinecounting", {1}, CountingLine(vertices(2), "rightToLeft"),
      PassthroughThresholdConfiguration(false, period), AccumulatedCounts(), EventInterval(false));
}

// The allowed level depends on the operator: 0 to 100 for MoreThan, 1 to 100 for LessThan. The
// defaults, more than 5 without a trigger delay, pass.
OccupancyInAreaScenario occupancy(int id,
                                  OccupancyThresholdOperator op = OccupancyThresholdOperator::MoreThan,
                                  int level = 5, int triggerDelay = 0) {
  return OccupancyInAreaScenario(id, "Room", "occupancyInArea", {1}, IncludeArea(vertices(4)),
                                 OccupancyThreshold(true, level, op, triggerDelay), EventInterval(false));
}

// A vertical bar at x = 0 with y1 as its lower end: bar(-0.1f, -0.5f) counts as upside down. At
// equal height the conversion ratio grows with y2 - y1, so cases change the ratio through the
// length alone. The default height of 180 lies between the refused values 9 and 10000.
PerspectiveBar bar(float y1, float y2, int height = 180) {
  return PerspectiveBar{0.f, y1, 0.f, y2, height};
}

// Nearer the camera (lower in the scene) a bar spans more pixels per unit.
Perspective goodPerspective() {
  // The lower bar spans 0.4 and the upper one 0.2 at the same height, so the ratio falls from
  // bottom to top as the rules demand.
  return Perspective{{bar(-0.5f, -0.1f), bar(0.2f, 0.4f)}};
}

// One active camera with one motion scenario; the device offers two
// cameras, no radar and one detector channel.
struct Product {
  // The channel count and the two switches are set because validation throws when it reads an
  // unset one. Camera 1 offers two resolutions and camera 2 just one of them, which lets an
  // overlay case pick a resolution that only camera 1 supports.
  Product() {
    scenarios.motionScenarios.push_back(motion(1));
    VideoCapabilities& video = snapshot.get<VideoCapabilities>();
    video.sources[1].resolutions = {{1920, 1080}, {1280, 720}};
    video.sources[2].resolutions = {{1920, 1080}};
    snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
    snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
    snapshot.get<ApplicationCapabilities>().supportTimeInArea = true;
  }

  // Needs a motion scenario in the list: after the scenarios were replaced by another kind, at()
  // throws.
  MotionScenario& firstMotion() { return scenarios.motionScenarios.at(0); }
  void channels(int count) { snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = count; }
  // Uses one number as both source key and radar id, so a case can name a radar by a single
  // number.
  void radarSources(std::initializer_list<int> numbers) {
    for (int number : numbers) snapshot.get<RadarCapabilities>().sources[number].radarId = number;
  }
  void add(Device device) { devices.push_back(device); }
  template <typename ScenarioType>
  void only(ScenarioType scenario) {
    // Clearing first drops the constructor's motion scenario, which would otherwise clash with a
    // new scenario of id 1. The overloads of add then choose the list by the scenario's type.
    scenarios = Scenarios();
    add(scenario);
  }
  void add(const MotionScenario& scenario) { scenarios.motionScenarios.push_back(scenario); }
  void add(const FenceScenario& scenario) { scenarios.fenceScenarios.push_back(scenario); }
  void add(const CrosslineCountingScenario& scenario) {
    scenarios.crosslineCountingScenarios.push_back(scenario);
  }
  void add(const OccupancyInAreaScenario& scenario) {
    scenarios.occupancyInAreaScenarios.push_back(scenario);
  }

  // Assembled on request, so it reflects the members as the case left them.
  Configuration configuration() const { return Configuration(devices, scenarios, drawings, perspectives); }

  // This active camera uses up the one detector channel. A case that adds a second active camera
  // has to raise the channels, unless it tests that very limit.
  std::vector<Device> devices{Device(1, 0, "camera", true)};
  Scenarios scenarios;
  std::vector<StreamDrawing> drawings;
  std::map<int, Perspective> perspectives;
  Parser::ValidationSnapshot snapshot;
  // The classes a scenario may select. The class animal is not among them and serves as the
  // unsupported one in the cases.
  ClassificationConfigurationPolicy policy{
      {"human", "vehicle", "car", "bus", "truck", "motorcycle_bicycle", "vehicle_other", "human_head"}};
};

struct Case {
  const char* what;
  std::function<void(Product&)> change;
  int status;           // 0: passes
  const char* message;  // empty when it passes
  // Set when the nonzero status comes from an unsupported overlay resolution. Such a result is not
  // ok, but it carries no error flag and leaves no log line.
  bool warning = false;
};

// In the tables 8 goes, for example, with values out of range and unknown words, and 16 with parts
// that do not fit together, such as two devices with one id.
constexpr int invalid = 8;
constexpr int contradiction = 16;

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Built anew for each case, so a change cannot leak into the next one.
    Product setup;
    c.change(setup);
    // Created before validation runs, so that the lines written during the call are collected.
    ovk::log::CaptureForTest log;
    const Parser::ValidationResult result =
        Parser::validate(setup.configuration(), setup.snapshot, setup.policy);
    // The status alone cannot tell an error from a warning, as both are nonzero.
    const bool error = c.status != 0 && !c.warning;
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_EQ(result.hasError(ValidationError::RuleViolated), error) << c.what;
    EXPECT_FALSE(result.hasError(ValidationError::ParsingFailed)) << c.what;
    EXPECT_EQ(result.hasWarning(ValidationWarning::UnsupportedOverlayResolution), c.warning) << c.what;
    EXPECT_EQ(result.isOk(), c.status == 0) << c.what;
    // A broken rule is logged once, at warning level, as the message plus a line break. Passing
    // cases and overlay warnings must leave the log empty.
    const std::vector<ovk::log::Line> expectedLog =
        error ? std::vector<ovk::log::Line>{{LOG_WARNING, std::string(c.message) + "\n"}}
              : std::vector<ovk::log::Line>{};
    EXPECT_EQ(log.lines(), expectedLog) << c.what;
  }
}

TEST(ConfigValidation, Devices) {
  // Where the channel limit is not the subject, added cameras are inactive, as with the repeated
  // id 1 and the missing camera 3. An active one would make two active cameras on one channel and
  // break a second rule.
  run({
      {"one camera and one scenario", [](Product&) {}, 0, ""},
      {"nothing configured",
       [](Product& s) {
         // The scenarios have to go too, because one left behind would refer to a device that no
         // longer exists.
         s.devices.clear();
         s.scenarios = Scenarios();
       },
       0, ""},
      {"only inactive cameras and radars",
       [](Product& s) {
         // No camera is active, so the count is 0 against a limit of 1. Radar 5 has to be an
         // offered source to be accepted at all.
         s.radarSources({5});
         s.devices = {Device(1, 0, "camera", false), Device(2, 0, "camera", false),
                      Device(5, 0, "radar", true)};
         s.scenarios = Scenarios();
       },
       0, ""},
      {"unknown type word", [](Product& s) { s.add(Device(2, 0, "thermal", true)); }, invalid,
       "Invalid device type: thermal"},
      {"type words are exact", [](Product& s) { s.devices = {Device(1, 0, "Camera", true)}; }, invalid,
       "Invalid device type: Camera"},
      {"camera the device lacks", [](Product& s) { s.add(Device(3, 0, "camera", false)); }, invalid,
       "Found video device that does not exist"},
      {"radar the device lacks", [](Product& s) { s.add(Device(2, 0, "radar", true)); }, invalid,
       "Found radar device that does not exist"},
      {"radar ids are not camera ids",
       [](Product& s) {
         // The device offers a camera 2 and a radar 7. A radar with id 2 is refused only if radars
         // are looked up among the radar sources.
         s.radarSources({7});
         s.add(Device(2, 0, "radar", true));
       },
       invalid, "Found radar device that does not exist"},
      {"repeated id", [](Product& s) { s.add(Device(1, 90, "camera", false)); }, contradiction,
       "Found devices with identical ids"},
      {"more active cameras than channels", [](Product& s) { s.add(Device(2, 0, "camera", true)); },
       contradiction, "Too many primary devices passed"},
      {"as many active cameras as channels",
       [](Product& s) {
         // Two active cameras on two channels: the limit itself is still allowed.
         s.channels(2);
         s.add(Device(2, 0, "camera", true));
       },
       0, ""},
      {"inactive cameras and radars are not counted",
       [](Product& s) {
         // Camera 1 alone counts, 1 of 1. Radar 3 is active and offered but takes no channel.
         s.radarSources({3});
         s.add(Device(2, 0, "camera", false));
         s.add(Device(3, 0, "radar", true));
       },
       0, ""},
      // No detector channel: an active camera is already one too many.
      {"no channel and an active camera", [](Product& s) { s.channels(0); }, contradiction,
       "Too many primary devices passed"},
  });
}

TEST(ConfigValidation, ScenariosAcrossDevices) {
  // The setup already holds scenario 1, so the loop adds ids 2 to count and camera 1 ends with
  // exactly count scenarios: for 10 it adds nine fences. The count is captured by value because
  // the inner function runs after the outer one has returned.
  auto scenariosOnCamera = [](int count) {
    return [count](Product& s) {
      for (int id = 2; id <= count; ++id) s.add(fence(id));
    };
  };
  // The limit per device depends on the channels: ten scenarios with one channel, but three with
  // three. Ids are unique across the kinds, so an occupancy scenario 1 collides with motion
  // scenario 1.
  run({
      {"two kinds with one id", [](Product& s) { s.add(occupancy(1)); }, contradiction,
       "Found scenarios with identical ids"},
      {"ten scenarios per device with one channel", scenariosOnCamera(10), 0, ""},
      {"eleven scenarios per device with one channel", scenariosOnCamera(11), contradiction,
       "Too many scenarios for device with id: 1"},
      {"three scenarios per device with three channels",
       [&](Product& s) {
         s.channels(3);
         scenariosOnCamera(3)(s);
       },
       0, ""},
      {"four scenarios per device with three channels",
       [&](Product& s) {
         s.channels(3);
         scenariosOnCamera(4)(s);
       },
       contradiction, "Too many scenarios for device with id: 1"},
      {"the first device over the limit is named",
       [](Product& s) {
         // Cameras 4 and 2 each hold four scenarios against a limit of three. Camera 2 is named
         // although it comes second among the devices and in the scenarios, so the lower id goes
         // first, not the earlier entry.
         s.channels(3);
         s.devices = {Device(4, 0, "camera", true), Device(2, 0, "camera", true)};
         // Mentioning the key is enough to add camera 4 to the offered sources, which the setup
         // fills for 1 and 2 only.
         s.snapshot.get<VideoCapabilities>().sources[4];
         s.scenarios = Scenarios();
         for (int id = 1; id <= 4; ++id) s.add(motion(id, {4}));
         for (int id = 5; id <= 8; ++id) s.add(motion(id, {2}));
       },
       contradiction, "Too many scenarios for device with id: 2"},
      // Without channels a camera may hold one scenario, which is not
      // compared with any limit, but not two.
      {"no channel and one scenario on an inactive camera",
       [](Product& s) {
         // The camera is inactive because an active one would already exceed zero channels.
         s.channels(0);
         s.devices = {Device(1, 0, "camera", false)};
       },
       0, ""},
      {"no channel and two scenarios on an inactive camera",
       [](Product& s) {
         s.channels(0);
         s.devices = {Device(1, 0, "camera", false)};
         s.add(fence(2));
       },
       contradiction, "Too many scenarios for device with id: 1"},
      {"with a radar all scenarios use the same devices",
       [](Product& s) {
         // Scenario 1 uses the camera alone, scenario 2 the camera and the radar. Each is
         // acceptable by itself; the refusal comes from comparing their device lists.
         s.radarSources({2});
         s.add(Device(2, 0, "radar", true));
         s.scenarios = Scenarios();
         s.add(motion(1, {1}));
         s.add(motion(2, {1, 2}));
       },
       contradiction, "Scenarios with different device configurations on device with radar"},
      {"with a radar the order of the devices does not matter",
       [](Product& s) {
         // Both scenarios hold the same two ids, listed in opposite order, so the comparison has
         // to ignore the order.
         s.radarSources({2});
         s.add(Device(2, 0, "radar", true));
         s.scenarios = Scenarios();
         s.add(motion(1, {1, 2}));
         s.add(fence(2, {2, 1}));
       },
       0, ""},
  });
}

TEST(ConfigValidation, CommonScenarioRules) {
  // The helpers in this test return a change to be stored in a case and run later, which is why
  // they copy their arguments.
  auto name = [](const char* text) { return [text](Product& s) { s.firstMotion().name = text; }; };
  auto sizePercentage = [](int width, int height) {
    return [=](Product& s) { s.firstMotion().sizePercentageFilter = SizeFilter(width, height); };
  };
  auto sizePerspective = [](int width, int height) {
    return [=](Product& s) { s.firstMotion().sizePerspectiveFilter = SizeFilter(width, height); };
  };
  // The time has to stay 64 bits wide up to the rule. The low 32 bits of 1LL << 32 are zero, so a
  // cut to 32 bits would give 0 and the message for a too low value instead of a too high one.
  auto shortLived = [](long long time) {
    return [=](Product& s) { s.firstMotion().shortLivedFilter = ShortLivedFilter(time); };
  };
  // Adds radar 2 for rules that come into play only with a radar, such as alarm rates or scenarios
  // with more than one device.
  auto withRadar = [](Product& s) {
    s.radarSources({2});
    s.add(Device(2, 0, "radar", true));
  };
  // Names are counted in characters, not bytes: 15 letters of two bytes each take 30 bytes and
  // pass, while 16 are refused. Size limits include both ends, 3 to 100 for percent and 10 to 9999
  // for perspective. A short lived time of 180 passes, 0 and 181 do not.
  run({
      {"empty name", name(""), invalid, "The name of a scenario is too short"},
      {"15 characters", name("abcdefghijklmno"), 0, ""},
      {"16 characters", name("abcdefghijklmnop"), invalid, "The name of a scenario is too long"},
      {"15 two-byte characters", name("ÄÖÜäöüßÄÖÜäöüßé"), 0, ""},
      {"16 two-byte characters", name("ÄÖÜäöüßÄÖÜäöüßéè"), invalid, "The name of a scenario is too long"},
      {"no device", [](Product& s) { s.firstMotion().devices.clear(); }, contradiction,
       "Too few devices in a scenario"},
      {"more devices than radars and one camera",
       [&](Product& s) {
         // One radar allows two devices, itself and a camera, and this list has three. Device 3 is
         // not configured at all, so the message also shows that the length is checked before the
         // ids are looked up.
         withRadar(s);
         s.firstMotion().devices = {1, 2, 3};
       },
       contradiction, "Too many devices in a scenario"},
      {"a camera and two radars",
       [](Product& s) {
         // A second radar raises the limit to three devices, so a list of the length refused above
         // now passes.
         s.radarSources({2, 3});
         s.add(Device(2, 0, "radar", true));
         s.add(Device(3, 0, "radar", true));
         s.firstMotion().devices = {1, 2, 3};
       },
       0, ""},
      {"unknown device", [](Product& s) { s.firstMotion().devices = {4}; }, contradiction,
       "A device for a scenario is not found"},
      {"radar only",
       [&](Product& s) {
         // The radar is found, but it cannot stand in for the camera that a scenario needs as its
         // primary device.
         withRadar(s);
         s.firstMotion().devices = {2};
       },
       contradiction, "A primary device for a scenario is not found"},
      {"an inactive camera is still the primary device",
       [](Product& s) { s.devices = {Device(1, 0, "camera", false)}; }, 0, ""},
      {"two cameras",
       [&](Product& s) {
         // The radar raises the allowed list length to two, and the second channel admits two
         // active cameras. With camera 3 added to the sources as well, the list {1, 3} gets as far
         // as the rule against a second primary device.
         withRadar(s);
         s.channels(2);
         s.add(Device(3, 0, "camera", true));
         s.snapshot.get<VideoCapabilities>().sources[3];
         s.firstMotion().devices = {1, 3};
       },
       contradiction, "Too many primary devices for a scenario found"},
      {"alarm rate without radar", [](Product& s) { s.firstMotion().alarmRate = "automatic"; }, invalid,
       "The scenario is not supporting alarm rate"},
      {"unknown alarm rate",
       [&](Product& s) {
         // Without the radar, the rule that an alarm rate needs one would answer first.
         withRadar(s);
         s.firstMotion().alarmRate = "sometimes";
       },
       invalid, "The scenario has an invalid alarm rate"},
      {"alarm rate with radar",
       [&](Product& s) {
         withRadar(s);
         s.firstMotion().alarmRate = "maximizeDetections";
       },
       0, ""},
      {"size percentage at its limits", sizePercentage(3, 100), 0, ""},
      {"size percentage narrow", sizePercentage(2, 50), invalid,
       "The size filter percent has too low max width"},
      {"size percentage wide", sizePercentage(101, 50), invalid,
       "The size filter percent has too high max width"},
      {"size percentage low", sizePercentage(50, 2), invalid,
       "The size filter percent has too low max height"},
      {"size percentage high", sizePercentage(50, 101), invalid,
       "The size filter percent has too high max height"},
      {"size perspective at its limits", sizePerspective(9999, 10), 0, ""},
      {"size perspective narrow", sizePerspective(9, 50), invalid,
       "The size filter perspective has too low max width"},
      {"size perspective wide", sizePerspective(10000, 50), invalid,
       "The size filter perspective has too high max width"},
      {"size perspective low", sizePerspective(50, 9), invalid,
       "The size filter perspective has too low max height"},
      {"size perspective high", sizePerspective(50, 10000), invalid,
       "The size filter perspective has too high max height"},
      {"short lived at its limits", shortLived(180), 0, ""},
      {"short lived zero", shortLived(0), invalid, "The short lived filter has a too low value"},
      {"short lived too long", shortLived(181), invalid, "The short lived filter has a too high value"},
      {"short lived beyond 32 bits", shortLived(1LL << 32), invalid,
       "The short lived filter has a too high value"},
      {"unknown perspective", [](Product& s) { s.firstMotion().perspective = 3; }, invalid,
       "Cannot find the perspective for a scenario"},
      {"both size filters",
       [&](Product& s) {
         // The value 50 is within the limits of both filters, so just their combination is
         // refused.
         sizePercentage(50, 50)(s);
         sizePerspective(50, 50)(s);
       },
       contradiction, "Only one type of size filter is allowed"},
  });
}

TEST(ConfigValidation, KindSpecificRules) {
  // Lets a case state only its change to the motion scenario; the scenario is looked up when the
  // case runs, in that case's own setup.
  auto motionWith = [](std::function<void(MotionScenario&)> change) {
    return [change](Product& s) { change(s.firstMotion()); };
  };
  // Appends one exclude area per number. {4, 2} gives a valid area followed by one that is too
  // small, which a check of the first area alone would miss.
  auto excludeAreas = [](std::vector<int> counts) {
    return [counts](MotionScenario& m) {
      for (int count : counts) m.excludeAreas.push_back(ExcludeArea(vertices(count)));
    };
  };
  // A valid filter from 0 to 10 stands before the one under test, so the refusals show that
  // filters after the first are checked too.
  auto speed = [](float min, float max) {
    return [=](Product& s) { s.firstMotion().speedFilters = {SpeedFilter(0, 10), SpeedFilter(min, max)}; };
  };
  // The fence replaces the motion scenario instead of joining it, because both have id 1 and would
  // be refused as duplicates.
  auto fenceWith = [](int count, const char* direction) {
    return [=](Product& s) {
      s.only(FenceScenario(1, "Gate", "fence", {1}, Fence(vertices(count), direction)));
    };
  };
  // Starts from a scenario with a valid period, since the period is checked before the line.
  auto lineWith = [](int count, const char* direction) {
    return [=](Product& s) {
      CrosslineCountingScenario scenario = counting(1);
      scenario.countingLine = CountingLine(vertices(count), direction);
      s.only(scenario);
    };
  };
  // The trigger delay has to lie in 0 to 7200 with either operator, while the lower limit of the
  // level changes with the operator.
  auto threshold = [](OccupancyThresholdOperator op, int level, int delay) {
    return [=](Product& s) { s.only(occupancy(1, op, level, delay)); };
  };
  const auto more = OccupancyThresholdOperator::MoreThan;
  const auto less = OccupancyThresholdOperator::LessThan;
  run({
      {"include area of 3", motionWith([](MotionScenario& m) { m.includeArea.vertices = vertices(3); }), 0,
       ""},
      {"include area of 20", motionWith([](MotionScenario& m) { m.includeArea.vertices = vertices(20); }), 0,
       ""},
      {"include area of 2", motionWith([](MotionScenario& m) { m.includeArea.vertices = vertices(2); }),
       invalid, "Too few vertices in the include area"},
      {"include area of 21", motionWith([](MotionScenario& m) { m.includeArea.vertices = vertices(21); }),
       invalid, "Too many vertices in the include area"},
      {"odd vertex list counts whole vertices",
       motionWith([](MotionScenario& m) { m.includeArea.vertices = VertexList(5, 0.0); }), invalid,
       "Too few vertices in the include area"},
      {"five exclude areas", motionWith(excludeAreas({3, 10, 4, 4, 4})), 0, ""},
      // Too many areas are reported as too many vertices.
      {"six exclude areas", motionWith(excludeAreas({4, 4, 4, 4, 4, 4})), invalid,
       "Too many vertices in an exclude area"},
      {"exclude area of 2", motionWith(excludeAreas({4, 2})), invalid, "Too few vertices in an exclude area"},
      {"exclude area of 11", motionWith(excludeAreas({11})), invalid, "Too many vertices in an exclude area"},
      {"occupancy exclude area of 2",
       [](Product& s) {
         // Exclude areas of occupancy scenarios fall under the same lower limit as those of motion
         // scenarios.
         OccupancyInAreaScenario scenario = occupancy(1);
         scenario.excludeAreas = {ExcludeArea(vertices(2))};
         s.only(scenario);
       },
       invalid, "Too few vertices in an exclude area"},
      {"swaying 3 to 20", motionWith([](MotionScenario& m) { m.swayingFilter = SwayingFilter(20); }), 0, ""},
      {"swaying 2", motionWith([](MotionScenario& m) { m.swayingFilter = SwayingFilter(2); }), invalid,
       "The swaying filter has too low max distance"},
      {"swaying 21", motionWith([](MotionScenario& m) { m.swayingFilter = SwayingFilter(21); }), invalid,
       "The swaying filter has too high max distance"},
      {"speed at the limit", speed(55.6f, 55.6f), 0, ""},
      {"speed min below zero", speed(-0.5f, 10), invalid,
       "The speed limit filter has too low min speed limit"},
      {"speed min above the limit", speed(55.7f, 56), invalid,
       "The speed limit filter has too high min speed limit"},
      {"speed max below zero", speed(0, -1), invalid, "The speed limit filter has too low max speed limit"},
      {"speed max above the limit", speed(0, 55.7f), invalid,
       "The speed limit filter has too high max speed limit"},
      {"speed min above max", speed(20, 10), invalid, "The speed limit filter min is higher that max"},
      {"fence speed filter",
       [](Product& s) {
         // Both speeds are within the limits; only their order is refused. Fences share this rule
         // with motion scenarios.
         FenceScenario scenario = fence(1);
         scenario.speedFilters = {SpeedFilter(5, 1)};
         s.only(scenario);
       },
       invalid, "The speed limit filter min is higher that max"},
      {"class the detector lacks", motionWith([](MotionScenario& m) {
         // One unsupported class is enough to refuse the set, even next to a supported one. An
         // empty set holds nothing to refuse and passes.
         m.objectClassifications = Classifications({"human", "animal"});
       }),
       invalid, "One of the classification types is not valid"},
      {"no classes is valid",
       motionWith([](MotionScenario& m) { m.objectClassifications = Classifications({}); }), 0, ""},
      {"fence of 2", fenceWith(2, "leftToRight"), 0, ""},
      {"fence of 10", fenceWith(10, "rightToLeft"), 0, ""},
      {"fence of 1", fenceWith(1, "leftToRight"), invalid, "The fence has too few vertices"},
      {"fence of 11", fenceWith(11, "leftToRight"), invalid, "The fence has too many vertices"},
      {"fence both ways", fenceWith(2, "both"), invalid, "The fence has an invalid alarm direction"},
      {"counting line of 10", lineWith(10, "leftToRight"), 0, ""},
      {"counting line of 1", lineWith(1, "leftToRight"), invalid, "The counting line has too few vertices"},
      {"counting line of 11", lineWith(11, "leftToRight"), invalid,
       "The counting line has too many vertices"},
      {"counting line direction", lineWith(2, "LeftToRight"), invalid,
       "The counting line has an invalid direction"},
      {"period checked although passthrough is off", [](Product& s) { s.only(counting(1, 0)); }, invalid,
       "Expected period to be in [1, 10000] was 0"},
      {"period 10000", [](Product& s) { s.only(counting(1, 10000)); }, 0, ""},
      {"period 10001", [](Product& s) { s.only(counting(1, 10001)); }, invalid,
       "Expected period to be in [1, 10000] was 10001"},
      {"negative period", [](Product& s) { s.only(counting(1, -5)); }, invalid,
       "Expected period to be in [1, 10000] was -5"},
      {"period before the line",
       [](Product& s) {
         // A period of 0 and a line with one vertex are both refused, and the message shows that
         // the period is checked first.
         CrosslineCountingScenario scenario = counting(1, 0);
         scenario.countingLine.vertices = vertices(1);
         s.only(scenario);
       },
       invalid, "Expected period to be in [1, 10000] was 0"},
      {"more than 0", threshold(more, 0, 0), 0, ""},
      {"more than 100", threshold(more, 100, 7200), 0, ""},
      {"more than 101", threshold(more, 101, 0), invalid,
       "Expected level to be in [0, 100] with moreThan selected, was 101"},
      {"more than -1", threshold(more, -1, 0), invalid,
       "Expected level to be in [0, 100] with moreThan selected, was -1"},
      {"less than 0", threshold(less, 0, 0), invalid,
       "Expected level to be in [1, 100] with lessThan selected, was 0"},
      {"less than 1", threshold(less, 1, 0), 0, ""},
      {"trigger delay 7201", threshold(more, 3, 7201), invalid,
       "Expected triggerDelay to be in [0, 7200], was 7201"},
      {"negative trigger delay", threshold(less, 3, -1), invalid,
       "Expected triggerDelay to be in [0, 7200], was -1"},
      {"motion: include area before classes", motionWith([](MotionScenario& m) {
         // Two breaches in one scenario pin the order: motion scenarios check the area before the
         // classes.
         m.includeArea.vertices = vertices(2);
         m.objectClassifications = Classifications({"animal"});
       }),
       invalid, "Too few vertices in the include area"},
      {"occupancy: classes before include area",
       [](Product& s) {
         // The same two breaches as in the motion case, but here the classes answer first. Code
         // shared between the kinds has to keep this difference, or the reported message changes.
         OccupancyInAreaScenario scenario = occupancy(1);
         scenario.includeArea.vertices = vertices(2);
         scenario.objectClassifications = Classifications({"animal"});
         s.only(scenario);
       },
       invalid, "One of the classification types is not valid"},
      {"fence: classes before speed",
       [](Product& s) {
         // A speed filter from 5 to 1 is refused as well, but only after the classes.
         FenceScenario scenario = fence(1);
         scenario.speedFilters = {SpeedFilter(5, 1)};
         scenario.objectClassifications = Classifications({"animal"});
         s.only(scenario);
       },
       invalid, "One of the classification types is not valid"},
      {"motion scenarios before fence scenarios",
       [](Product& s) {
         // The fence is added first, has the lower id and too few vertices. The motion scenario is
         // reported all the same, so the order goes by kind, not by id or position.
         s.scenarios = Scenarios();
         s.add(FenceScenario(1, "Gate", "fence", {1}, Fence(vertices(1), "leftToRight")));
         MotionScenario late = motion(2);
         late.swayingFilter = SwayingFilter(1);
         s.add(late);
       },
       invalid, "The swaying filter has too low max distance"},
  });
}

TEST(ConfigValidation, IndividualConditions) {
  // With nullopt the scenario keeps no class selection at all, while an empty set stores an empty
  // one. Both end in the same contradiction once there is a condition.
  auto conditions = [](std::vector<IndividualCondition> list, std::optional<std::set<std::string>> classes) {
    return [=](Product& s) {
      s.firstMotion().includeArea.conditions = list;
      if (classes) s.firstMotion().objectClassifications = Classifications(*classes);
    };
  };
  // A condition needs a fitting selected class: human needs human, vehicle is met by a vehicle
  // class such as truck or car, and missing_hardhat needs human_head. At most two conditions are
  // allowed, one per class, with times from 1 to 7200. The number is checked before the match:
  // three conditions with only human selected report the number.
  run({
      {"one per class", conditions({{"human", 1, 1}, {"vehicle", 7200, 1}}, {{"human", "truck"}}), 0, ""},
      {"hard hats need heads", conditions({{"missing_hardhat", 60, 1}}, {{"human_head"}}), 0, ""},
      {"three conditions",
       conditions({{"human", 5, 1}, {"vehicle", 5, 1}, {"missing_hardhat", 5, 1}}, {{"human"}}), invalid,
       "Too many individual conditions in the include area"},
      {"one class twice", conditions({{"human", 5, 1}, {"human", 6, 1}}, {{"human"}}), invalid,
       "Too many individual conditions for one class in the include area"},
      {"human too short", conditions({{"human", 0, 1}}, {{"human"}}), invalid,
       "The include area individual condition time for human has a too low value"},
      {"human too long", conditions({{"human", 7201, 1}}, {{"human"}}), invalid,
       "The include area individual condition time for human has a too high value"},
      {"vehicle too short", conditions({{"vehicle", -3, 1}}, {{"car"}}), invalid,
       "The include area individual condition time for vehicle has a too low value"},
      {"vehicle too long", conditions({{"vehicle", 7201, 1}}, {{"car"}}), invalid,
       "The include area individual condition time for vehicle has a too high value"},
      {"hard hat too short", conditions({{"missing_hardhat", 0, 1}}, {{"human_head"}}), invalid,
       "The include area individual condition time for missing hardhat has a too low value"},
      {"hard hat too long", conditions({{"missing_hardhat", 7201, 1}}, {{"human_head"}}), invalid,
       "The include area individual condition time for missing hardhat has a too high value"},
      {"other class whatever its time", conditions({{"human", 5, 1}, {"car", 5, 1}}, {{"car"}}), invalid,
       "The include area individual condition class type is invalid"},
      {"no classes", conditions({{"human", 5, 1}}, std::nullopt), contradiction,
       "There are no classifications matching the include area conditions"},
      {"empty classes", conditions({{"human", 5, 1}}, std::set<std::string>{}), contradiction,
       "There are no classifications matching the include area conditions"},
      {"human not selected", conditions({{"vehicle", 5, 1}, {"human", 5, 1}}, {{"bus"}}), contradiction,
       "Include area condition class does not match selected classification(s)"},
      {"no vehicle selected", conditions({{"vehicle", 5, 1}}, {{"human"}}), contradiction,
       "Include area condition class does not match selected classification(s)"},
      {"hard hat without heads", conditions({{"missing_hardhat", 5, 1}}, {{"human"}}), contradiction,
       "Include area condition class does not match selected classification(s)"},
      {"ignored without time in area",
       [&](Product& s) {
         // These conditions break the rules on number, duplicates, class and time at once. None is
         // reported, so the switch turns off the whole check and not just a part of it.
         s.snapshot.get<ApplicationCapabilities>().supportTimeInArea = false;
         conditions({{"car", 0, 1}, {"car", 0, 1}, {"dog", 0, 1}}, std::nullopt)(s);
       },
       0, ""},
  });
}

TEST(ConfigValidation, MetadataOverlays) {
  // A scenario refers to a stream drawing by its overlay number. Both get the same number here, so
  // the reference holds and the cases vary only the drawing.
  auto drawing = [](int overlay, bool all, std::vector<ovk::Resolution> resolutions) {
    return [=](Product& s) {
      s.firstMotion().metadataOverlay = overlay;
      s.drawings.push_back(StreamDrawing(overlay, all, resolutions));
    };
  };
  // Each drawing is valid alone, and camera 1 offers 1280 x 720. The motion and the fence scenario
  // both run on camera 1, so overlays 1 and 2 clash there while 1 and 1 agree.
  auto twoOverlays = [](int first, int second) {
    return [=](Product& s) {
      s.drawings = {StreamDrawing(1, true, {}), StreamDrawing(2, false, {{1280, 720}})};
      s.firstMotion().metadataOverlay = first;
      FenceScenario other = fence(2);
      other.metadataOverlay = second;
      s.add(other);
    };
  };
  // One overlay on the camera and one on an active radar that leads a
  // scenario; with a radar both scenarios use both devices.
  auto overlaysOnTwoDevices = [](bool radarActive) {
    return [=](Product& s) {
      s.radarSources({2});
      s.add(Device(2, 0, "radar", radarActive));
      s.drawings = {StreamDrawing(1, true, {})};
      // The first device in a list leads: camera 1 for the motion scenario, radar 2 for the fence.
      // An active radar makes two active devices with overlays on one channel, which is one too
      // many; an inactive one leaves just the camera.
      s.firstMotion().devices = {1, 2};
      s.firstMotion().metadataOverlay = 1;
      FenceScenario other = fence(2, {2, 1});
      other.metadataOverlay = 1;
      s.add(other);
    };
  };
  // A drawing either covers all resolutions and has an empty list, or names at least one
  // resolution. The two mixed forms are contradictions.
  run({
      {"all resolutions", drawing(1, true, {}), 0, ""},
      {"offered resolutions", drawing(1, false, {{1920, 1080}, {1280, 720}}), 0, ""},
      {"missing stream drawing", [](Product& s) { s.firstMotion().metadataOverlay = 4; }, contradiction,
       "Scenario references a metadata overlay object that does not exist in the metadata overlay array"},
      {"not examined when the first device is inactive",
       [](Product& s) {
         // Overlay 4 does not exist, which is refused on an active camera but goes unreported
         // here.
         s.devices = {Device(1, 0, "camera", false)};
         s.firstMotion().metadataOverlay = 4;
       },
       0, ""},
      {"same overlay on one camera", twoOverlays(1, 1), 0, ""},
      {"different overlays on one camera", twoOverlays(1, 2), contradiction,
       "Two scenarios on the same device have different metadata overlay resolutions"},
      {"all resolutions and a list", drawing(1, true, {{1920, 1080}}), contradiction,
       "Resolution array should be empty when drawing on all resolutions."},
      {"neither all nor a list", drawing(1, false, {}), contradiction,
       "Resolution array should not be empty when trying to draw on specific resolutions."},
      {"camera cannot draw in a list",
       [&](Product& s) {
         // The listed resolution is one the camera offers, so the refusal comes from the
         // capability alone.
         s.snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions = false;
         drawing(1, false, {{1920, 1080}})(s);
       },
       contradiction, "Camera cannot draw in specified resolutions"},
      {"overlays on more devices than channels", overlaysOnTwoDevices(true), contradiction,
       "Too many active devices with overlays"},
      {"an inactive leading device does not count", overlaysOnTwoDevices(false), 0, ""},
      {"crossline scenarios are not examined",
       [](Product& s) {
         // This is the missing overlay 4 for which a motion scenario on the same camera is
         // refused.
         CrosslineCountingScenario scenario = counting(1);
         scenario.metadataOverlay = 4;
         s.only(scenario);
       },
       0, ""},
  });
}

TEST(ConfigValidation, Perspectives) {
  auto perspective = [](Perspective value) {
    return [value](Product& s) {
      // A perspective that no scenario uses is refused as not connected, so it is tied to the
      // motion scenario to keep that rule out of the bar cases.
      s.perspectives[1] = value;
      s.firstMotion().perspective = 1;
    };
  };
  // Two or three bars are allowed. The ratio cases keep the height at 180 and vary the length:
  // (-0.5, -0.1) and (0.2, 0.6) both span 0.4, so two positions share one ratio and are refused.
  // The last two cases hold the same pair, 0.6 long above and 0.2 long below, in either order; the
  // message describes the bar listed first.
  run({
      {"two consistent bars", perspective(goodPerspective()), 0, ""},
      {"three consistent bars", perspective({{bar(-0.9f, -0.3f), bar(-0.5f, -0.1f), bar(0.2f, 0.4f)}}), 0,
       ""},
      {"eleven perspectives",
       [](Product& s) {
         // None of the eleven is used by a scenario, so the message also shows that the number is
         // checked before the connection.
         for (int id = 1; id <= 11; ++id) s.perspectives[id] = goodPerspective();
       },
       invalid, "Too many perspectives"},
      {"bar height 9", perspective({{bar(-0.5f, -0.1f, 9), bar(0.2f, 0.4f)}}), invalid,
       "The real height of a perspective bar is too low"},
      {"bar height 10000", perspective({{bar(-0.5f, -0.1f), bar(0.2f, 0.4f, 10000)}}), invalid,
       "The real height of a perspective bar is too high"},
      {"heights before the number of bars", perspective({{bar(-0.5f, -0.1f, 1)}}), invalid,
       "The real height of a perspective bar is too low"},
      {"one bar", perspective({{bar(-0.5f, -0.1f)}}), invalid, "Too few bars in the perspective"},
      {"four bars", perspective({{bar(-0.9f, -0.3f), bar(-0.5f, -0.1f), bar(0.2f, 0.4f), bar(0.5f, 0.6f)}}),
       invalid, "Too many bars in the perspective"},
      {"bar outside the scene",
       perspective({{bar(-0.5f, -0.1f), PerspectiveBar{1.01f, 0.2f, 0.f, 0.4f, 180}}}), invalid,
       "A perspective bar is outside the scene"},
      {"bar below the scene", perspective({{bar(-1.5f, -0.1f), bar(0.2f, 0.4f)}}), invalid,
       "A perspective bar is outside the scene"},
      {"one perspective on two cameras",
       [&](Product& s) {
         // The second channel lets both cameras be active. Perspective 1 is then used by scenario
         // 1 on camera 1 and by scenario 2 on camera 2, and the second use is refused.
         s.channels(2);
         s.add(Device(2, 0, "camera", true));
         perspective(goodPerspective())(s);
         MotionScenario other = motion(2, {2});
         other.perspective = 1;
         s.add(other);
       },
       contradiction, "A perspective can only exist for one device"},
      {"perspective nobody uses", [](Product& s) { s.perspectives[2] = goodPerspective(); }, contradiction,
       "Found a perspective that is not connected to a device"},
      {"upside down bar", perspective({{bar(-0.1f, -0.5f), bar(0.2f, 0.4f)}}), invalid,
       "A perspective bar is upside down"},
      // A flat bar is not upside down; its ratio is 0.
      {"flat bars at different positions", perspective({{bar(0.1f, 0.1f), bar(0.2f, 0.2f)}}), contradiction,
       "Two perspective bars at different position contradict eachother"},
      {"equal ratios at different positions", perspective({{bar(-0.5f, -0.1f), bar(0.2f, 0.6f)}}),
       contradiction, "Two perspective bars at different position contradict eachother"},
      {"different ratios at one position", perspective({{bar(0.1f, 0.3f), bar(0.1f, 0.2f)}}), contradiction,
       "Two perspective bars at the same position contradict eachother"},
      {"the same bar twice", perspective({{bar(0.1f, 0.3f), bar(0.1f, 0.3f)}}), 0, ""},
      {"higher bar with a higher ratio", perspective({{bar(0.2f, 0.8f), bar(-0.5f, -0.3f)}}), contradiction,
       "A perspective bar placed higher than another bar has a higher conversion ratio"},
      {"lower bar with a lower ratio", perspective({{bar(-0.5f, -0.3f), bar(0.2f, 0.8f)}}), contradiction,
       "A perspective bar placed lower than another bar has a lower conversion ratio"},
  });
}

TEST(ConfigValidation, OverlayResolutionsAreAWarning) {
  // Camera 2 offers only 1920 x 1080, so 1280 x 720 is supported by camera 1 alone. The scenario
  // runs on camera 1, yet camera 2 is asked as well while it is active.
  auto secondCamera = [](bool active) {
    return [=](Product& s) {
      s.channels(2);
      s.add(Device(2, 0, "camera", active));
      s.drawings = {StreamDrawing(1, false, {{1280, 720}})};
      s.firstMotion().metadataOverlay = 1;
    };
  };
  run({
      {"resolution no camera offers",
       [](Product& s) {
         // One unsupported entry, 640 x 480, is enough for the warning, although the other one is
         // offered.
         s.drawings = {StreamDrawing(1, false, {{1920, 1080}, {640, 480}})};
         s.firstMotion().metadataOverlay = 1;
       },
       invalid, "An overlay resolution is invalid", true},
      {"resolution another active camera lacks", secondCamera(true), invalid,
       "An overlay resolution is invalid", true},
      {"inactive cameras are not asked", secondCamera(false), 0, ""},
      {"errors come first",
       [](Product& s) {
         // The resolution 640 x 480 alone would give the warning. Together with the unconnected
         // perspective the error is reported and the warning flag stays unset.
         s.drawings = {StreamDrawing(1, false, {{640, 480}})};
         s.firstMotion().metadataOverlay = 1;
         s.perspectives[1] = goodPerspective();
       },
       contradiction, "Found a perspective that is not connected to a device"},
  });
}

// A vertex outside the advertised scene (-1 to 1 on both axes) is a warning:
// the API refuses it, a stored configuration keeps loading. It names the
// scenario and its area or line, and comes after every error.
TEST(ConfigValidation, VerticesOutsideTheSceneAreAWarning) {
  // Changes the second of four vertices, so a check that looked only at the first would miss it.
  // Four vertices are a valid number for include and exclude areas alike.
  const auto outside = [](double x, double y) {
    VertexList list = vertices(4);
    list[2] = x;
    list[3] = y;
    return list;
  };
  // Both x < -1 and x > 1 are false for NaN, so a rule built from those two comparisons would
  // accept it. It has to count as outside.
  const double notANumber = std::numeric_limits<double>::quiet_NaN();
  // Has a flag for each of the two warnings, because one result can carry both.
  struct VertexCase {
    const char* what;
    std::function<void(Product&)> change;
    int status;
    std::string message;
    bool vertexWarning;
    bool resolutionWarning = false;
    const char* outsideVertex = nullptr;  // when the message is another one's
  };
  // The edges belong to the scene: -1.0 and 1.0 pass, while 1.0001 and -1.01 do not.
  const std::vector<VertexCase> cases = {
      {"the scene's edges", [&](Product& s) { s.firstMotion().includeArea.vertices = outside(-1.0, 1.0); }, 0, "",
       false},
      {"include area", [&](Product& s) { s.firstMotion().includeArea.vertices = outside(5.0, 0.0); }, invalid,
       "A vertex of the include area of scenario 1 is outside the scene", true},
      {"exclude area",
       [&](Product& s) { s.firstMotion().excludeAreas.push_back(ExcludeArea(outside(0.0, -1.01))); }, invalid,
       "A vertex of an exclude area of scenario 1 is outside the scene", true},
      {"not a number", [&](Product& s) { s.firstMotion().includeArea.vertices = outside(notANumber, 0.0); },
       invalid, "A vertex of the include area of scenario 1 is outside the scene", true},
      {"fence",
       [&](Product& s) {
         s.only(fence(4));
         // Read as pairs these are (0, 0) and (0, 1.5); only the second leaves the scene.
         s.scenarios.fenceScenarios[0].fence.vertices = {0.0, 0.0, 0.0, 1.5};
       },
       invalid, "A vertex of the fence of scenario 4 is outside the scene", true},
      {"counting line",
       [&](Product& s) {
         s.only(counting(7));
         s.scenarios.crosslineCountingScenarios[0].countingLine.vertices = {-2.0, 0.0, 0.0, 0.0};
       },
       invalid, "A vertex of the counting line of scenario 7 is outside the scene", true},
      {"occupancy area",
       [&](Product& s) {
         s.only(occupancy(3));
         s.scenarios.occupancyInAreaScenarios[0].includeArea.vertices = outside(0.0, 1.0001);
       },
       invalid, "A vertex of the include area of scenario 3 is outside the scene", true},
      {"the first scenario in rule order",
       [&](Product& s) {
         // The counting line of scenario 2 lies outside as well, but just one vertex is named, the
         // one of the motion scenario.
         s.add(counting(2));
         s.scenarios.crosslineCountingScenarios[0].countingLine.vertices = {-2.0, 0.0, 0.0, 0.0};
         s.firstMotion().includeArea.vertices = outside(5.0, 0.0);
       },
       invalid, "A vertex of the include area of scenario 1 is outside the scene", true},
      {"errors come first",
       [&](Product& s) {
         // The name has 19 characters against a limit of 15. Once this error is found, neither the
         // vertex flag nor the vertex text is set.
         s.firstMotion().includeArea.vertices = outside(5.0, 0.0);
         s.firstMotion().name = "A name far too long";
       },
       invalid, "The name of a scenario is too long", false},
      {"with an unsupported resolution, its message",
       [&](Product& s) {
         // Both warnings are set, but there is one message and the resolution takes it. The vertex
         // text can still be read from outsideVertex.
         s.firstMotion().includeArea.vertices = outside(5.0, 0.0);
         s.drawings = {StreamDrawing(1, false, {{640, 480}})};
         s.firstMotion().metadataOverlay = 1;
       },
       invalid, "An overlay resolution is invalid", true, true,
       "A vertex of the include area of scenario 1 is outside the scene"},
  };
  for (const VertexCase& c : cases) {
    Product setup;
    c.change(setup);
    ovk::log::CaptureForTest log;
    const Parser::ValidationResult result = Parser::validate(setup.configuration(), setup.snapshot, setup.policy);
    const bool error = c.status != 0 && !c.vertexWarning && !c.resolutionWarning;
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_EQ(result.hasError(ValidationError::RuleViolated), error) << c.what;
    EXPECT_EQ(result.hasWarning(ValidationWarning::VertexOutsideScene), c.vertexWarning) << c.what;
    // The expected text is the case's own when the message belongs to the resolution, otherwise
    // the message of a vertex warning, and empty when there is no such warning.
    EXPECT_EQ(result.outsideVertex, c.outsideVertex ? c.outsideVertex : c.vertexWarning ? c.message : "") << c.what;
    EXPECT_EQ(result.hasWarning(ValidationWarning::UnsupportedOverlayResolution), c.resolutionWarning) << c.what;
    EXPECT_EQ(result.isOk(), c.status == 0) << c.what;
    // Warnings leave no log line. For errors the logged line is compared in run, so it is not
    // repeated here.
    if (!error) {
      EXPECT_TRUE(log.lines().empty()) << c.what;
    }
  }
}

TEST(ConfigValidation, UnsetCapabilitiesEscape) {
  struct Unset {
    const char* parameter;
    std::function<void(Product&)> change;
  };
  // Each setup must lead validation to the unset value. For supportTimeInArea the default motion
  // scenario is enough, although it has no conditions.
  const Unset cases[] = {
      {"maxConcurrentDetectorChannels",
       [](Product& s) {
         // Even without scenarios the channels are read, because the active camera is counted
         // against them.
         s.scenarios = Scenarios();
         s.snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels.value.reset();
       }},
      {"supportTimeInArea",
       [](Product& s) { s.snapshot.get<ApplicationCapabilities>().supportTimeInArea.value.reset(); }},
      {"canDrawInSpecifiedResolutions",
       [](Product& s) {
         // The fence refers to no overlay, and the switch is read all the same.
         s.only(fence(1));
         s.snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions.value.reset();
       }},
  };
  for (const auto& c : cases) {
    Product setup;
    c.change(setup);
    // An unset parameter is no validation result: the call throws instead of returning a status.
    // An exception not derived from std::runtime_error would pass the catch below and fail the
    // test.
    try {
      Parser::validate(setup.configuration(), setup.snapshot, setup.policy);
      // Records the failure without leaving the loop, so the remaining parameters are still tried.
      ADD_FAILURE() << c.parameter << ": nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Parameter value is unset: ") + c.parameter);
    }
  }
  // Only motion and fence scenarios need the two switches.
  Product counted;
  // Both switches are cleared at once, so reading either of them for an occupancy scenario would
  // throw here.
  counted.only(occupancy(1));
  counted.snapshot.get<ApplicationCapabilities>().supportTimeInArea.value.reset();
  counted.snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions.value.reset();
  EXPECT_TRUE(Parser::validate(counted.configuration(), counted.snapshot, counted.policy).isOk());
}

TEST(ConfigParserHelpers, UnpackVertices) {
  struct Case {
    const char* document;
    VertexList vertices;
    int status;
    const char* message;
  };
  // Pairs are flattened in order: [[0, 1], [-0.5, 0.25]] gives four numbers. A vertices entry that
  // is missing or no array has status 4, unusable content status 8. Nothing is skipped or
  // converted: a third coordinate, a number written as a string or a bare 2 among the pairs
  // refuses the whole polygon.
  const Case cases[] = {
      {R"({"vertices": [[0, 1], [-0.5, 0.25]]})", {0, 1, -0.5, 0.25}, 0, ""},
      {R"({"vertices": [[1e0, -1]]})", {1, -1}, 0, ""},
      {R"({})", {}, 4, "Cannot find an array containing vertices for a polygon"},
      {R"({"vertices": {"x": 1}})", {}, 4, "Cannot find an array containing vertices for a polygon"},
      {R"({"vertices": []})", {}, 8, "Cannot find any vertices for a polygon"},
      {R"({"vertices": [[0, 1, 2]]})", {}, 8, "Cannot unpack a vertex"},
      {R"({"vertices": [[0]]})", {}, 8, "Cannot unpack a vertex"},
      {R"({"vertices": [[0, "1"]]})", {}, 8, "Cannot unpack a vertex"},
      {R"({"vertices": [[0, 1], 2]})", {}, 8, "Cannot unpack a vertex"},
  };
  for (const auto& c : cases) {
    const Json::Ptr document = Json::decode(c.document);
    // Ends the test on a null document, because the pointer is dereferenced next.
    ASSERT_NE(document, nullptr) << c.document;
    try {
      EXPECT_EQ(Parser::unpackVertices(*document), c.vertices) << c.document;
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_EQ(c.status, 0) << c.document;
    } catch (const CGI_Exception& e) {
      EXPECT_EQ(e.getStatus(), c.status) << c.document;
      EXPECT_EQ(e.getMessage(), c.message) << c.document;
    }
  }
}

TEST(ConfigParserHelpers, CountsUtf8Characters) {
  // A character counts once however many bytes it takes. The fourth text has 3 + 1 + 3 + 4 = 11
  // bytes in UTF-8 and 4 characters, the space among them.
  EXPECT_EQ(Parser::getNumberOfCharacters(""), 0u);
  EXPECT_EQ(Parser::getNumberOfCharacters("Gate 1"), 6u);
  EXPECT_EQ(Parser::getNumberOfCharacters("äöü"), 3u);
  EXPECT_EQ(Parser::getNumberOfCharacters("門 €𝄞"), 4u);
  // No validity check: a stray continuation byte counts nothing.
  EXPECT_EQ(Parser::getNumberOfCharacters("a\x80\x80"), 1u);
}

}  // namespace
}  // namespace scw
