// The scenario engine on the bundled scene: on channel 1 a person walks left
// to right across a vertical fence and a car drives the other way; on
// channel 4 a bus drives left to right over a counting line into an area
// where a person stands.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/ProcessRunner.h"

namespace {

bool hasLine(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

TEST(ScenarioReplay, EachFenceAlarmsForTheObjectCrossingItsWay) {
  e2e::ChildProcess replay(SCENARIO_REPLAY_BINARY,
                           {"--scene", SW_SOURCE_DIR "/sim/scenes/crossing.jsonl", "--config",
                            SW_SOURCE_DIR "/sim/configs/demo_scenarios.json", "--instant"},
                           {});
  replay.wait(120'000);
  ASSERT_TRUE(replay.exitedNormally());
  ASSERT_EQ(replay.exitStatus(), 0) << replay.err();
  const std::string& out = replay.out();
  // Scenario 1 alarms left to right, scenario 2 right to left.
  EXPECT_TRUE(hasLine(out, "device 1  scenario 1: object 101 alarms")) << out;
  EXPECT_TRUE(hasLine(out, "device 1  scenario 2: object 102 alarms")) << out;
  EXPECT_FALSE(hasLine(out, "device 1  scenario 1: object 102 alarms")) << out;
  EXPECT_FALSE(hasLine(out, "device 1  scenario 2: object 101 alarms")) << out;
  // The area on channel 2 covers its right half only.
  EXPECT_TRUE(hasLine(out, "device 2  scenario 3: object")) << out;
  EXPECT_FALSE(hasLine(out, "device 3")) << "channel 3 has no scenario: " << out;
  EXPECT_TRUE(hasLine(out, "device 1: 30 render messages")) << out;
}

TEST(ScenarioReplay, TheBusIsCountedAndTheAreaAlarmsOnceItsThresholdHeldASecond) {
  e2e::ChildProcess replay(SCENARIO_REPLAY_BINARY,
                           {"--scene", SW_SOURCE_DIR "/sim/scenes/crossing.jsonl", "--config",
                            SW_SOURCE_DIR "/sim/configs/demo_scenarios.json", "--instant"},
                           {});
  replay.wait(120'000);
  ASSERT_TRUE(replay.exitedNormally());
  ASSERT_EQ(replay.exitStatus(), 0) << replay.err();
  const std::string& out = replay.out();
  // Without subclasses the bus counts as a vehicle, once.
  EXPECT_TRUE(hasLine(out, "device 4  scenario 4: counted human=0 vehicle=0")) << out;
  EXPECT_TRUE(hasLine(out, "t= 2.8 s  device 4  scenario 4: counted human=0 vehicle=1")) << out;
  EXPECT_FALSE(hasLine(out, "scenario 4: counted human=0 vehicle=2")) << out;
  // More than one object: pending first, the alarm a second later.
  EXPECT_TRUE(hasLine(out, "t= 2.8 s  device 4  scenario 5: occupancy human=1 vehicle=1, threshold pending")) << out;
  EXPECT_TRUE(hasLine(out, "t= 3.8 s  device 4  scenario 5: occupancy human=1 vehicle=1, threshold alarm")) << out;
  EXPECT_TRUE(hasLine(out, "device 4  scenario 5: occupancy human=1 vehicle=0, threshold notReached")) << out;
}

TEST(ScenarioReplay, ARefusedConfigurationIsReported) {
  e2e::ChildProcess replay(SCENARIO_REPLAY_BINARY,
                           {"--scene", SW_SOURCE_DIR "/sim/scenes/crossing.jsonl", "--config",
                            SW_SOURCE_DIR "/sim/README.md", "--instant"},
                           {});
  replay.wait(120'000);
  ASSERT_TRUE(replay.exitedNormally());
  EXPECT_EQ(replay.exitStatus(), 1);
  EXPECT_TRUE(hasLine(replay.err(), "scenario_replay: the configuration is not JSON")) << replay.err();
}

}  // namespace
