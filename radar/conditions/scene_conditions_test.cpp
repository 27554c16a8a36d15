// Day/night and SNR blocks against the stand-in services on a private bus:
// thresholds of the curves, the block grid, box SNR, and the back-off that
// keeps a stuck service from holding the dispatcher at every use.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "platform/sceneservices/SceneServices.h"
#include "radar/conditions/SceneConditions.h"

namespace {

using namespace scw::RadarVideoFusion;
using Dbus::SceneConditions;
using sceneservices::SceneService;

std::shared_ptr<Camera> camera(int width, int height) {
  return std::make_shared<Camera>(Eigen::Vector2i(width, height), Eigen::Vector2d(0, 0), Eigen::Vector4d(0, 1, 0, 0),
                                  Eigen::Vector4d(0, 1, 0, 0), Eigen::Vector2d(0.9, 0.4), false, 4.0, 0.002);
}

// A radar-only system track whose box has this half-height, in the middle.
SystemTrack trackWithHalfHeight(double halfHeight) {
  auto radar = std::make_shared<Track>(Vector6::Zero(), Matrix6::Identity(), 0.0, 1, Source::Radar,
                                       CoordinateSystem::Camera, "human", 1, "unknown", 0, "unknown", 0, "unknown", 0);
  radar->box = Eigen::Vector4d(-0.1, 0.2, -halfHeight, 2 * halfHeight);
  return SystemTrack(radar, 1);
}

class SceneConditionsTest : public ::testing::Test {
 protected:
  regionalsettings::PrivateBus bus;
  ovk::log::CaptureForTest log;
};

TEST_F(SceneConditionsTest, WithoutOpticsEveryAnswerIsDay) {
  SceneConditions conditions;
  EXPECT_TRUE(conditions.isDay());
  EXPECT_FALSE(conditions.updateDayNight());
  // Without a camera the SNR is 100: above the day curve at 0.14, below no curve.
  EXPECT_TRUE(conditions.hasGoodVideoConditions(trackWithHalfHeight(0.14)));
  EXPECT_EQ(conditions.bboxSNR(trackWithHalfHeight(0.14)), 100.0);
}

TEST_F(SceneConditionsTest, CurvesGiveTheThresholdAtTheBoxHeight) {
  auto optics = SceneService::startOptics(bus, "night");
  auto snr = SceneService::startSnr(bus);
  struct Case {
    const char* dayNight;
    double halfHeight;
    double snr;
    bool good;
  };
  const Case cases[] = {
      {"night", 0.14, 13.26, true},  {"night", 0.14, 13.25, false}, {"day", 0.14, 4.80, true},
      {"day", 0.14, 4.79, false},    {"day", 0.5, 1.16, true},      {"day", 0.5, 1.14, false},
      {"day", 0.183, 1000.0, false}, {"day", 0.07, 1000.0, false},  {"night", 1.0, 1000.0, false},
      {"day", 0.2, 3.0, true},       {"sunset", 0.14, 4.80, false},
  };
  for (const auto& c : cases) {
    optics->setText(c.dayNight);
    ovk::clock::ManualClockForTest clock;
    SceneConditions conditions;
    conditions.setupCamera(camera(1920, 1080));
    snr->setValues(std::vector<double>(84, c.snr));
    conditions.updateSNRBlock();
    EXPECT_NEAR(conditions.bboxSNR(trackWithHalfHeight(c.halfHeight)), c.snr, 1e-9);
    EXPECT_EQ(conditions.hasGoodVideoConditions(trackWithHalfHeight(c.halfHeight)), c.good)
        << c.dayNight << " " << c.halfHeight << " " << c.snr;
    EXPECT_EQ(conditions.isDay(), std::string(c.dayNight) == "day");
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SceneConditionsTest, DayNightIsReadAtMostEveryTenSeconds) {
  auto optics = SceneService::startOptics(bus, "night");
  ovk::clock::ManualClockForTest clock;
  SceneConditions conditions;
  EXPECT_EQ(optics->callCount(), 1u);
  optics->setText("day");
  clock.advance(std::chrono::milliseconds(9999));
  EXPECT_FALSE(conditions.isDay());
  EXPECT_EQ(optics->callCount(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(conditions.isDay());
  EXPECT_EQ(optics->callCount(), 2u);
}

TEST_F(SceneConditionsTest, BlockGridAndBoxSnr) {
  Dbus::SNRBlock block;
  EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(0, 100, 100, -100)), 100.0);  // no blocks yet
  block.setupCamera(camera(1920, 1080));
  EXPECT_EQ(block.getBlockCount(), 84);
  auto snr = SceneService::startSnr(bus);
  std::vector<double> values(84);
  for (int i = 0; i < 84; ++i) values[i] = i;
  snr->setValues(values);
  block.updateSNRBlock();
  EXPECT_EQ(block.getValues(), values);
  // Wholly inside block 13 (row 1, column 1).
  EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(170, 100, 310, -100)), 13.0);
  // Half in block 0, half in block 1.
  EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(110, 100, 100, -100)), 0.5);
  // The last row reaches beyond the image (y 960 to 1119).
  EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(0, 10, 1110, -10)), 72.0);
  EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(-500, 100, -200, -100)), 100.0);
  EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(5000, 100, 100, -100)), 100.0);

  // A short array leaves the other blocks as they were.
  snr->setValues({7.0, 7.0});
  block.updateSNRBlock();
  EXPECT_EQ(block.getValues()[1], 7.0);
  EXPECT_EQ(block.getValues()[2], 2.0);
  EXPECT_TRUE(log.lines().empty());
  snr->setError("org.freedesktop.DBus.Error.Failed");
  block.updateSNRBlock();
  EXPECT_EQ(block.getValues()[2], 2.0);
  EXPECT_TRUE(log.contains(LOG_ERR, "SNRBlock: getSNRBlock error: configured failure\n"));
}

// An implausible camera must not leave a grid whose block lists disagree
// with its values (the box SNR reads them side by side).
TEST_F(SceneConditionsTest, AnImplausibleCameraLeavesTheGridAsItWas) {
  Dbus::SNRBlock block;
  block.setupCamera(camera(1920, 1080));
  const struct {
    int width, height;
  } cases[] = {{1920, 2147483647}, {2147483647, 2147483647}, {0, 1080}, {0, 0}, {8193, 1080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_THROW(block.setupCamera(camera(c.width, c.height)), std::invalid_argument);
    EXPECT_EQ(block.getBlockCount(), 84);
    EXPECT_EQ(block.getValues().size(), 84u);
    EXPECT_EQ(block.computeBboxSNR(Eigen::Vector4d(170, 100, 310, -100)), 100.0);
  }
  block.setupCamera(camera(8192, 8192));
  EXPECT_EQ(block.getBlockCount(), 52 * 52);
}

// Each dispatch reads the SNR blocks once and judges 50 radar-only tracks;
// with both services stuck the calls must not repeat within a second.
TEST_F(SceneConditionsTest, StuckServicesAreAskedAtMostOncePerSecond) {
  auto optics = SceneService::startOptics(bus);
  auto snr = SceneService::startSnr(bus);
  optics->setStuck(true);
  snr->setStuck(true);
  ovk::clock::ManualClockForTest clock;
  SceneConditions conditions;  // the first day/night call times out
  conditions.setupCamera(camera(1920, 1080));
  const SystemTrack track = trackWithHalfHeight(0.14);
  for (int second = 0; second < 3; ++second) {
    for (int dispatch = 0; dispatch < 4; ++dispatch) {
      conditions.updateSNRBlock();
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(conditions.hasGoodVideoConditions(track));  // as by day at SNR 100
      clock.advance(std::chrono::milliseconds(200));
    }
    clock.advance(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(optics->callCount(), 3u);
  EXPECT_EQ(snr->callCount(), 3u);
  EXPECT_EQ(log.count(LOG_ERR, "SceneConditions: getDayNight error: Connection timed out\n"), 3);
  EXPECT_EQ(log.count(LOG_ERR, "SNRBlock: getSNRBlock error: Connection timed out\n"), 3);

  // A success restores the schedule at once: one read per dispatch.
  snr->setStuck(false);
  snr->setValues(std::vector<double>(84, 1.0));
  conditions.updateSNRBlock();
  conditions.updateSNRBlock();
  EXPECT_EQ(snr->callCount(), 5u);
}

}  // namespace
