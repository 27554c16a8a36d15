// The PTZ event subscription against the event service stand-in: delivered
// events become bus messages stamped on the monotonic clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/messages/CoreMessages.h"
#include "events/ptz/handler/PtzEventHandler.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using namespace scw;

using namespace std::chrono;
using scw::PtzEventHandler;

devbus::KeyRecord text(const std::string& nameSpace, const std::string& key, const std::string& value) {
  return {nameSpace, key, EVENT_VALUE_TYPE_STRING, true, value, {}, "", "", false};
}
devbus::KeyRecord flag(const std::string& key, bool value) {
  return {"", key, EVENT_VALUE_TYPE_BOOL, true, value ? "1" : "0", {}, "", "", false};
}
devbus::KeyRecord number(const std::string& key, int value) {
  return {"", key, EVENT_VALUE_TYPE_INT, true, std::to_string(value), {}, "", "", false};
}

std::vector<devbus::KeyRecord> topics(const std::string& topic1) {
  return {text("tns1", "topic0", "PTZController"), text("tnsorvane", "topic1", topic1)};
}

// Takes keys by value, so the caller's list is left alone and the extended copy is returned.
std::vector<devbus::KeyRecord> with(std::vector<devbus::KeyRecord> keys, const std::vector<devbus::KeyRecord>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

class PtzEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    Channel::start(500, false);
    Channel::registerReceiver(collector_);
  }
  void TearDown() override {
    // Unsubscribing comes before the channel stops, so that no subscription is left to post to a
    // stopped channel. It does nothing when the test has already deinitialized or never
    // subscribed.
    PtzEventHandler::deinitialize();
    Channel::stop();
  }

  static long long micros(ovk::clock::SteadyTime time) {
    return duration_cast<microseconds>(time.time_since_epoch()).count();
  }
  static long long unixMicros() { return duration_cast<microseconds>(ovk::clock::systemNow().time_since_epoch()).count(); }

  // The stamp is the current UTC time less ageMicros, so a test states how old an event is and can
  // expect its timestamp to lie that far behind the steady clock.
  void deliver(const std::vector<devbus::KeyRecord>& keys, long long ageMicros = 0) {
    devbus::deliverForTest(keys, unixMicros() - ageMicros);
    devbus::flushForTest();
  }

  // Members are built in this order and destroyed in reverse, so the device root outlives the
  // event service, and both outlive the log capture and the clock.
  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::log::CaptureForTest log_;
  // The tests compare timestamps for exact equality, which needs clocks that do not advance by
  // themselves between the readings in the test and in the handler.
  ovk::clock::ManualClockForTest clock_;
  std::shared_ptr<scw::testing::BusCollector> collector_ = std::make_shared<scw::testing::BusCollector>();
};

TEST_F(PtzEvents, EventsBecomeMessagesOnTheMonotonicClock) {
  PtzEventHandler::initialize();
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 2);
  const long long steadyNow = micros(ovk::clock::steadyNow());
  // Two seconds old, so the message must carry steadyNow - 2000000.
  deliver(with(topics("Move"), {flag("is_moving", true)}), 2000000);
  deliver(with(topics("PTZPresets"), {flag("on_preset", true), number("PresetToken", 4)}));
  deliver(with(topics("PTZPresets"), {flag("on_preset", false), number("PresetToken", 4)}), 1500);
  // Same topic1 and a readable value, but another topic0, so it must match neither subscription.
  // Without the topic0 key in the subscription a second movement would turn up below.
  deliver(with({text("tns1", "topic0", "Device"), text("tnsorvane", "topic1", "Move")}, {flag("is_moving", true)}));
  ASSERT_TRUE(collector_->settle());

  const auto movements = collector_->take<scw::PtzMovementEventMessage>();
  ASSERT_EQ(movements.size(), 1u) << "only the PTZ controller's events";
  EXPECT_TRUE(movements[0]->getEvent().moving);
  EXPECT_EQ(movements[0]->getEvent().timestamp, steadyNow - 2000000);
  const auto presets = collector_->take<scw::PtzPresetEventMessage>();
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_TRUE(presets[0]->getEvent().onPreset);
  EXPECT_EQ(presets[0]->getEvent().presetToken, 4);
  EXPECT_EQ(presets[0]->getEvent().timestamp, steadyNow);
  EXPECT_FALSE(presets[1]->getEvent().onPreset);
  EXPECT_EQ(presets[1]->getEvent().timestamp, steadyNow - 1500);
  EXPECT_TRUE(log_.lines().empty());

  PtzEventHandler::deinitialize();
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 0);
  // A valid event again, so an empty result can only come from the subscription being gone.
  deliver(with(topics("Move"), {flag("is_moving", false)}));
  ASSERT_TRUE(collector_->settle());
  EXPECT_TRUE(collector_->take<scw::PtzMovementEventMessage>().empty());
}

TEST_F(PtzEvents, AnEventWithoutItsValuesLogsAndPostsNothing) {
  struct Case {
    std::vector<devbus::KeyRecord> keys;
    std::vector<std::string> lines;
  };
  const std::string movement = "Failed to unpack 'is_moving' in a PTZ event, message: ";
  const std::string state = "Failed to unpack 'on_preset' in a PTZ event, message: ";
  const std::string token = "Failed to unpack 'PresetToken' in a PTZ event, message: ";
  // Each row pairs an event with the log lines it must cause, in order. The rows cover a missing
  // value, an integer where a boolean is due, each preset value missing in turn, and both preset
  // values of the wrong type. The last expects two lines, on_preset first, because readPresetEvent
  // reads it first and carries on after the failure.
  const Case cases[] = {
      {topics("Move"), {movement}},
      {with(topics("Move"), {number("is_moving", 1)}), {movement}},
      {with(topics("PTZPresets"), {flag("on_preset", true)}), {token}},
      {with(topics("PTZPresets"), {number("PresetToken", 2)}), {state}},
      {with(topics("PTZPresets"), {text("", "on_preset", "yes"), flag("PresetToken", true)}), {state, token}},
  };
  PtzEventHandler::initialize();
  for (const Case& c : cases) {
    // Dropping the lines of the previous case keeps the count below to this case alone.
    log_.clear();
    deliver(c.keys);
    ASSERT_TRUE(collector_->settle());
    EXPECT_TRUE(collector_->take<scw::PtzMovementEventMessage>().empty());
    EXPECT_TRUE(collector_->take<scw::PtzPresetEventMessage>().empty());
    const std::vector<ovk::log::Line> lines = log_.lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].priority, LOG_ERR);
      // rfind from position 0 matches only at the start, so this is a prefix check. The rest of
      // the line is the event library's own message, which the test leaves open.
      EXPECT_EQ(lines[i].text.rfind(c.lines[i], 0), 0u) << lines[i].text;
    }
  }
}

TEST_F(PtzEvents, AFailedSecondSubscriptionDropsTheFirst) {
  // Lets one subscription through and refuses the next. initialize subscribes to presets first, so
  // the movement subscription is the one that fails.
  devbus::refuseSubscriptionsAfterForTest(1);
  PtzEventHandler::initialize();
  EXPECT_TRUE(log_.contains(LOG_ERR, "Failed to subscribe to PTZ events\n"));
  // subscribe logs the cause before initialize adds its summary, so the cause is the first line.
  EXPECT_EQ(log_.lines().front().text.rfind("Failed to register PTZ callback, message: ", 0), 0u);
  devbus::flushForTest();
  // The preset subscription had succeeded; the count is 0 because initialize frees the handler
  // that held it.
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 0);
  // A complete preset event, which would be posted if the first subscription were still active.
  deliver(with(topics("PTZPresets"), {flag("on_preset", true), number("PresetToken", 1)}));
  ASSERT_TRUE(collector_->settle());
  EXPECT_TRUE(collector_->take<scw::PtzPresetEventMessage>().empty());
  PtzEventHandler::deinitialize();  // nothing to undo
}

}  // namespace
