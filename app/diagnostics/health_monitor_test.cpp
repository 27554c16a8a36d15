// The health monitor's reports to the event service stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/diagnostics/HealthMonitorAdapter.h"
#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using namespace std::chrono;

// Runs the monitor with a temporary device root, a test event service and a clock moved by hand,
// so no test waits for real time.
class HealthMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    // Comes before the monitor is created, because the monitor's constructor registers its event
    // through the handler.
    ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
    // Start on a whole second, so that advancing by whole seconds is exact.
    const auto now = clock_.steadyNow().time_since_epoch();
    // At 5.3 s this advances by 0.7 s to 6.0 s; on an exact second it advances by a full one. The
    // monitor reads the clock when it is constructed, so the alignment has to come first.
    clock_.advance(seconds(1) - (now % seconds(1)));
    monitor_ = std::make_unique<scw::HealthMonitorAdapter>();
  }
  void TearDown() override {
    // Destroyed before the handler is shut down, because the destructor still unregisters the
    // event.
    monitor_.reset();
    ovk::Event::Handler::deinitialize();
  }

  void scene(int source, float fps) {
    monitor_->receive(std::make_shared<scw::VOD_SceneMessage>(source, fps, scw::VOD_DetectionContainer(0, {})));
  }
  // The "health" values sent so far.
  std::vector<std::string> reports() {
    devbus::flushForTest();
    std::vector<std::string> values;
    for (const auto& sent : devbus::sentEventsForTest()) {
      const devbus::KeyRecord* health = sent.find("", "health");
      values.push_back(health != nullptr ? health->value : "<none>");
    }
    return values;
  }

  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::clock::ManualClockForTest clock_;
  std::unique_ptr<scw::HealthMonitorAdapter> monitor_;
};

TEST_F(HealthMonitor, DeclaresTheInternalDataEvent) {
  const auto declarations = devbus::declarationsForTest();
  // Stops the test here if nothing was declared, as the lines below index the first declaration.
  ASSERT_EQ(declarations.size(), 1u);
  const devbus::KeyRecord* topic2 = declarations[0].find("tnsorvane", "topic2");
  ASSERT_NE(topic2, nullptr);
  EXPECT_EQ(topic2->value, "xinternal_data");
  EXPECT_EQ(topic2->valueNiceName, "xinternal_data");
  EXPECT_TRUE(topic2->hasTag("isApplicationData"));
  EXPECT_EQ(declarations[0].find("tnsorvane", "topic1")->value, "SceneWatch");
  const devbus::KeyRecord* health = declarations[0].find("", "health");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->type, EVENT_VALUE_TYPE_STRING);
  EXPECT_TRUE(health->hasTag("onvif-data"));
  EXPECT_EQ(monitor_->name, "HealthMonitorAdapter");
}

TEST_F(HealthMonitor, ReportsTheSlowestSourceAtMostOncePerElevenSeconds) {
  // Scenes every 100 ms: the first report comes 11 whole seconds in.
  for (int tenth = 0; tenth < 110; ++tenth) {
    scene(1, 12.0f);
    clock_.advance(milliseconds(100));
  }
  // The last scene came at 10.9 s, which truncates to 10 and is not over the limit.
  EXPECT_TRUE(reports().empty());
  // Source 1 still holds 12, so 3.5 is the lowest rate and the report is "1".
  scene(2, 3.5f);  // 11.0 s
  EXPECT_EQ(reports(), (std::vector<std::string>{"1"}));
  // These steps end at 21.9 s. That truncates to 21, only 10 after the report at 11.
  for (int tenth = 0; tenth < 109; ++tenth) {
    clock_.advance(milliseconds(100));
    scene(2, 30.0f);
  }
  EXPECT_EQ(reports().size(), 1u);
  clock_.advance(milliseconds(100));
  // Now 22 - 11 = 11 allows a report. The rates are 12 and 30, so the slowest is above the limit.
  scene(2, 30.0f);
  EXPECT_EQ(reports(), (std::vector<std::string>{"1", "0"}));
}

TEST_F(HealthMonitor, FourFramesPerSecondOrNotANumberIsUnhealthy) {
  struct Case {
    float fps;
    const char* health;
  };
  for (const Case c : {Case{4.0f, "1"}, Case{4.01f, "0"}, Case{0.0f, "1"},
                       Case{std::numeric_limits<float>::quiet_NaN(), "1"}}) {
    SCOPED_TRACE(c.fps);
    monitor_->receive(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration()));
    clock_.advance(seconds(11));
    // Source 0 is the only entry in the map, so its rate is the slowest. Eleven seconds have
    // passed since the previous report, or since construction for the first case, so each case
    // sends its own.
    scene(0, c.fps);
    EXPECT_EQ(reports().back(), c.health);
  }
}

TEST_F(HealthMonitor, ANewConfigurationForgetsSourcesButNotTheTimer) {
  // Stored, but too early to be reported.
  scene(1, 2.0f);
  monitor_->receive(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration()));
  clock_.advance(seconds(11));
  scene(2, 25.0f);  // source 1 was forgotten
  EXPECT_EQ(reports(), (std::vector<std::string>{"0"}));
  monitor_->receive(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration()));
  clock_.advance(seconds(10));
  // A rate of 1 would be unhealthy, so a second report here would mean that the configuration
  // message had reset the timer.
  scene(1, 1.0f);  // only 10 s since the report
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(HealthMonitor, NoScenesNoReport) {
  clock_.advance(seconds(60));
  // This message returns before the time check, so even 60 s of silence sends nothing.
  monitor_->receive(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration()));
  EXPECT_TRUE(reports().empty());
}

}  // namespace
