// The object interface over the device event library, against the event
// service stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ovevent/library/testing/EventTesting.h"
#include "ovk/event/Handler.h"
#include "ovk/event/SubscriptionAdapter.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using ovk::Event::Handler;
using ovk::Event::Property;
using namespace std::chrono;

// Handler works through static calls, so its state would carry over from one test to the next;
// TearDown clears it. TearDown runs before the members are destroyed, so the undeclaring still
// finds the event service and the device root in place.
class EventHandler : public ::testing::Test {
 protected:
  // The name written here is the one expected at the front of the declared producer, "scenewatch
  // Producer".
  void SetUp() override { root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n"); }
  void TearDown() override { Handler::deinitialize(); }

  // The reference points into declarations_, which each call refills, so it must not be kept
  // across a second call.
  const devbus::DeclarationRecord& onlyDeclaration() {
    declarations_ = devbus::declarationsForTest();
    EXPECT_EQ(declarations_.size(), 1u);
    // A failed EXPECT does not stop the test, so a blank record keeps back() valid when nothing
    // was declared.
    if (declarations_.empty()) declarations_.emplace_back();
    return declarations_.back();
  }

  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::log::CaptureForTest log_;
  std::vector<devbus::DeclarationRecord> declarations_;
};

// Runs the same registration with both values of flag, which must differ only in the
// isApplicationData tag on topic2.
TEST_F(EventHandler, RegisteredEventsAreFiledUnderTheThreeTopics) {
  struct Case {
    bool flag;
    bool applicationData;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    // Clears the declaration of the previous round, as onlyDeclaration expects exactly one.
    devbus::resetForTest();
    Handler::initialize("A", "B", "C");
    const int id = Handler::registerEvent(
        "N", "M", false, c.flag,
        {Property("channel", 1, Property::Source), Property("active", false, Property::Data),
         Property("label", "x", Property::Untagged)},
        std::nullopt);
    ASSERT_GT(id, 0);
    const devbus::DeclarationRecord& declared = onlyDeclaration();
    // The id handed to callers is the service's own declaration id, which lets other tests pass it
    // straight to the devbus queries.
    EXPECT_EQ(static_cast<int>(declared.id), id);
    EXPECT_EQ(declared.producer, "scenewatch Producer");
    const devbus::KeyRecord* topic0 = declared.find("tnsorvane", "topic0");
    const devbus::KeyRecord* topic1 = declared.find("tnsorvane", "topic1");
    const devbus::KeyRecord* topic2 = declared.find("tnsorvane", "topic2");
    // Stops here if a topic is absent, since the checks below dereference all three pointers.
    ASSERT_TRUE(topic0 && topic1 && topic2);
    EXPECT_EQ(topic0->value, "C");
    EXPECT_EQ(topic1->value, "A");
    // For topic1 and topic2 the key's nice name repeats the topic's value and the value's nice
    // name holds the readable text: A with B, then N with M.
    EXPECT_EQ(topic1->keyNiceName, "A");
    EXPECT_EQ(topic1->valueNiceName, "B");
    EXPECT_EQ(topic2->value, "N");
    EXPECT_EQ(topic2->keyNiceName, "N");
    EXPECT_EQ(topic2->valueNiceName, "M");
    EXPECT_EQ(topic2->hasTag("isApplicationData"), c.applicationData);
    EXPECT_TRUE(declared.find("", "channel")->hasTag("onvif-source"));
    // Source and untagged keys are declared with their values, here "1" and "x", whereas the data
    // key "active" is declared without one although it was registered as false.
    EXPECT_EQ(declared.find("", "channel")->value, "1");
    EXPECT_TRUE(declared.find("", "active")->hasTag("onvif-data"));
    EXPECT_FALSE(declared.find("", "active")->hasValue);
    EXPECT_TRUE(declared.find("", "label")->tags.empty());
    EXPECT_EQ(declared.find("", "label")->value, "x");
    // Without this the second round's initialize would be refused as a repeat and would only log
    // an error.
    Handler::deinitialize();
  }
}

// A given state property makes only the key of that name a state, so "active" is one and "count"
// is not. Without one, both data keys become states.
TEST_F(EventHandler, StatefulEventsTakeTheStatePropertyOrEveryDataKey) {
  Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
  const std::vector<Property> properties = {Property("active", false, Property::Data),
                                            Property("count", 0, Property::Data)};
  Handler::registerEvent("withState", "With state", true, true, properties,
                         Property("active", false, Property::Data));
  Handler::registerEvent("allData", "All data", true, true, properties, std::nullopt);
  const auto declarations = devbus::declarationsForTest();
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_TRUE(declarations[0].find("", "active")->isState);
  EXPECT_FALSE(declarations[0].find("", "count")->isState);
  EXPECT_TRUE(declarations[1].find("", "active")->isState);
  EXPECT_TRUE(declarations[1].find("", "count")->isState);

  const int onvif = Handler::registerOnvifEvent(2);
  ASSERT_GT(onvif, 0);
  // Index 2 is the third declaration, after the two events registered above.
  const devbus::DeclarationRecord motion = devbus::declarationsForTest().at(2);
  EXPECT_EQ(motion.find("tns1", "topic0")->value, "VideoSource");
  EXPECT_EQ(motion.find("tns1", "topic1")->value, "MotionAlarm");
  const devbus::KeyRecord* source = motion.find("", "Source");
  ASSERT_NE(source, nullptr);
  // The integer source 2 is declared as the text "2".
  EXPECT_EQ(source->value, "2");
  EXPECT_TRUE(source->hasTag("onvif-source") && source->hasTag("wstype:tt:ReferenceToken"));
  EXPECT_TRUE(motion.find("", "State")->isState);
}

// Relies on no handler being left over from an earlier test. Five calls give three log lines: both
// registrations and send report an error, while unregisterEvent and updateEventPropertyValue
// return silently.
TEST_F(EventHandler, CallsWithoutAnInitializedHandlerAreLoggedAndRefused) {
  EXPECT_EQ(Handler::registerEvent("N", "M", false, true, {}, std::nullopt), -1);
  EXPECT_EQ(Handler::registerOnvifEvent(1), -1);
  Handler::send(5, 0);
  Handler::unregisterEvent(5);
  Handler::updateEventPropertyValue(5, Property("x", 1, Property::Data));
  const std::vector<ovk::log::Line> expected = {
      {LOG_ERR, "Cannot register event N (handler not initialized)\n"},
      {LOG_ERR, "Cannot register the ONVIF event (handler not initialized)\n"},
      {LOG_ERR, "No event found for event declaration id: 5\n"},
  };
  // Compares the whole log, so it has to come before the initialize calls below, which add a line
  // of their own.
  EXPECT_EQ(log_.lines(), expected);

  Handler::initialize("A", "B", "C");
  // The repeated call must change nothing: the event registered afterwards is still filed under
  // "C", not "Z".
  Handler::initialize("X", "Y", "Z");
  EXPECT_TRUE(log_.contains(LOG_ERR, "Event handler has already been initialized\n"));
  Handler::registerEvent("N", "M", false, true, {}, std::nullopt);
  EXPECT_EQ(onlyDeclaration().find("tnsorvane", "topic0")->value, "C") << "the first words stay";
  EXPECT_TRUE(devbus::sentEventsForTest().empty());
}

// The time sent is the current UTC time plus the distance of the timestamp from the current
// monotonic time. A timestamp 2000000 us in the past gives a UTC time 2 s back, and one 1500 us
// ahead is moved forward, not cut off at now.
TEST_F(EventHandler, SendsShiftTheCurrentUtcTimeByTheMonotonicTimestamp) {
  // With the clock held still, the readings below and those taken inside send agree to the
  // microsecond, which the exact comparisons need.
  ovk::clock::ManualClockForTest clock;
  Handler::initialize("A", "B", "C");
  const int id =
      Handler::registerEvent("N", "M", false, true, {Property("v", 1, Property::Data)}, std::nullopt);
  const long long steadyNow = duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  const long long systemNow = duration_cast<microseconds>(ovk::clock::systemNow().time_since_epoch()).count();
  for (long long shift : {0LL, -2000000LL, 1500LL}) Handler::send(id, steadyNow + shift);
  const auto sent = devbus::sentEventsForTest();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].unixMicroseconds, systemNow);
  EXPECT_EQ(sent[1].unixMicroseconds, systemNow - 2000000);
  EXPECT_EQ(sent[2].unixMicroseconds, systemNow + 1500);
}

// The event is registered with "active" false and updated to true before it is sent. Both the sent
// event and the answer to a state request must carry the new value, with the boolean written as
// "1".
TEST_F(EventHandler, UpdatedValuesAreSentAndAnswerStateRequests) {
  Handler::initialize("A", "B", "C");
  const int id = Handler::registerEvent(
      "N", "M", true, true,
      {Property("channel", 1, Property::Source), Property("active", false, Property::Data)}, std::nullopt);
  Handler::updateEventPropertyValue(id, Property("active", true, Property::Data));
  Handler::send(id, 0);
  const auto sent = devbus::sentEventsForTest();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("", "active")->value, "1");
  EXPECT_EQ(sent[0].find("tnsorvane", "topic2")->value, "N");

  // The service asks for the current state, e.g. for a new subscriber.
  const auto state = devbus::queryStateForTest(static_cast<unsigned>(id));
  ASSERT_TRUE(state);
  // Starts false so that an answer without the "active" key fails as well as one with a wrong
  // value.
  bool answered = false;
  for (const auto& key : *state) {
    if (key.key == "active") answered = key.hasValue && key.value == "1";
  }
  EXPECT_TRUE(answered);
}

// Follows two events through removal, first one by its id and then the rest together. Sending with
// a forgotten id logs an error and nothing reaches the service.
TEST_F(EventHandler, UnregisteringUndeclaresAndForgetsTheEvent) {
  Handler::initialize("A", "B", "C");
  const int first = Handler::registerEvent("first", "First", false, true, {}, std::nullopt);
  const int second = Handler::registerEvent("second", "Second", false, true, {}, std::nullopt);
  Handler::unregisterEvent(first);
  // The list holds the first id alone, so the second event is still declared at this point.
  EXPECT_EQ(devbus::undeclarationsForTest(), std::vector<unsigned>{static_cast<unsigned>(first)});
  Handler::send(first, 0);
  EXPECT_TRUE(
      log_.contains(LOG_ERR, "No event found for event declaration id: " + std::to_string(first) + "\n"));

  Handler::unregisterAllEvents();
  EXPECT_EQ(devbus::activeDeclarationsForTest(), 0);
  Handler::send(second, 0);
  EXPECT_TRUE(devbus::sentEventsForTest().empty());
  // No new initialize is needed, since unregisterAllEvents leaves a fresh handler that keeps the
  // topic words, hence "C" again.
  Handler::registerEvent("third", "Third", false, true, {}, std::nullopt);
  EXPECT_EQ(devbus::declarationsForTest().back().find("tnsorvane", "topic0")->value, "C");
}

TEST(EventProperty, KeepsItsTypeAndLogsReadsOfAnotherType) {
  ovk::log::CaptureForTest log;
  // The literal's type picks the constructor: a text gives String, 0.5 Double, 7 Integer and true
  // Boolean.
  const Property text("t", "value", Property::Source);
  const Property number("d", 0.5, Property::Data);
  const Property integer("i", 7, Property::Untagged);
  const Property flag("b", true, Property::Data);
  EXPECT_EQ(text.getType(), Property::String);
  EXPECT_EQ(number.getType(), Property::Double);
  EXPECT_EQ(integer.getType(), Property::Integer);
  EXPECT_EQ(flag.getType(), Property::Boolean);
  EXPECT_EQ(text.getValueString(), "value");
  EXPECT_EQ(number.getValueDouble(), 0.5);
  EXPECT_EQ(integer.getValueInt(), 7);
  EXPECT_TRUE(flag.getValueBool());
  EXPECT_EQ(*static_cast<const int*>(integer.getValuePointer()), 7);
  // Checked before the mismatched reads below, to show that reads of the right type log nothing.
  EXPECT_TRUE(log.lines().empty());

  // Each mismatched read returns the untouched default of the field it asks for, not a conversion:
  // the flag true reads as an empty text and the integer 7 as 0 when asked for a double.
  EXPECT_EQ(text.getValueInt(), 0);
  EXPECT_FALSE(number.getValueBool());
  EXPECT_EQ(flag.getValueString(), "");
  EXPECT_EQ(integer.getValueDouble(), 0);
  const std::vector<ovk::log::Line> expected = {
      {LOG_ERR, "Attempting to get the wrong datatype, this property is not an int, property name: t\n"},
      {LOG_ERR, "Attempting to get the wrong datatype, this property is not a bool, property name: d\n"},
      {LOG_ERR, "Attempting to get the wrong datatype, this property is not a string, property name: b\n"},
      {LOG_ERR, "Attempting to get the wrong datatype, this property is not a double, property name: i\n"},
  };
  EXPECT_EQ(log.lines(), expected);

  // Only the text field changes, so the property remains an Integer although it now also holds
  // "text".
  Property changed("i", 7, Property::Data);
  changed.setValue("text");
  EXPECT_EQ(changed.getType(), Property::Integer);
}

// The filter wants topic0 to be "PTZController" and a "Preset" key of whatever value. Of three
// deliveries only "home" may arrive: "other" has the wrong topic and "late" comes after the
// unsubscription.
TEST(EventSubscriptionAdapter, DeliversMatchingEventsUntilUnsubscribed) {
  ovk::testing::TempDeviceRoot root;
  ovevent::testing::ScopedEventService service;
  ovk::Event::SubscriptionAdapter adapter;
  ovk::Event::SubscriptionFilter filter;
  filter.addString("tns1", "topic0", "PTZController");
  filter.addKey("", "Preset");
  // The callback runs on the event service's thread, so the list it fills needs a lock.
  std::mutex mutex;
  std::vector<std::string> presets;
  const unsigned id = adapter.subscribe(filter, [&](OVEvent* event) {
    // Stays null if the lookup yields nothing, in which case an empty text is recorded; g_free
    // accepts null.
    gchar* preset = nullptr;
    ov_event_key_value_set_get_string(ov_event_get_key_value_set(event), "Preset", "", &preset, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    presets.push_back(preset != nullptr ? preset : "");
    g_free(preset);
    // Freed last, because the key-value set read above belongs to the event.
    ov_event_free(event);
  });
  ASSERT_NE(id, 0u);
  auto deliver = [](const char* topic, const char* preset) {
    devbus::KeyRecord topic0{"tns1", "topic0", EVENT_VALUE_TYPE_STRING, true, topic, {}, "", "", false};
    devbus::KeyRecord value{"", "Preset", EVENT_VALUE_TYPE_STRING, true, preset, {}, "", "", false};
    devbus::deliverForTest({topic0, value});
    // "home" has to reach the callback before the later unsubscribe removes it, so each delivery
    // is flushed before the next step.
    devbus::flushForTest();
  };
  deliver("PTZController", "home");
  deliver("Device", "other");
  // This id is not in the adapter's map, so unsubscribe returns before it calls the library.
  adapter.unsubscribe(id + 1);
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 1) << "an id it never returned changes nothing";
  adapter.unsubscribe(id);
  deliver("PTZController", "late");
  EXPECT_EQ(presets, std::vector<std::string>{"home"});

  devbus::refuseSubscriptionsForTest(true);
  // When the service refuses, the id keeps its initial 0, which is how a caller recognises the
  // failure.
  EXPECT_EQ(adapter.subscribe(filter, [](OVEvent* event) { ov_event_free(event); }), 0u);
}

}  // namespace
