// Subscribing through the event handler and receiving events, against the
// event service stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovevent/library/ov_event_handler.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using namespace std::chrono_literals;

// The events one subscription received, in order.
struct Inbox {
  // Guards events against a delivery on another thread. The tests read events directly only after
  // devbus::flushForTest.
  std::mutex mutex;
  std::vector<OVEvent*> events;

  // The inbox owns what it received, since the subscription callback is handed each event for
  // good.
  ~Inbox() {
    for (OVEvent* event : events) ov_event_free(event);
  }
  static void onEvent(guint, OVEvent* event, gpointer self) {
    auto* inbox = static_cast<Inbox*>(self);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->events.push_back(event);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

devbus::KeyRecord key(const char* nameSpace, const char* name, EventValueType type, const char* value,
                      std::vector<std::string> tags = {}) {
  devbus::KeyRecord record;
  record.nameSpace = nameSpace;
  record.key = name;
  record.type = type;
  // Kept apart from the text, so that a key without a value differs from one whose value is the
  // empty string.
  record.hasValue = value != nullptr;
  record.value = value != nullptr ? value : "";
  record.tags = std::move(tags);
  return record;
}

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the handler is created: this name is the first part of the consumer name the
    // tests expect.
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    handler_ = ov_event_handler_new();
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the handler goes while the event service and the
    // device root still exist.
    if (handler_ != nullptr) ov_event_handler_free(handler_);
  }

  // Takes over the filter and frees it, also when the subscription is refused, in which case the
  // id returned is 0. The inbox address becomes the callback's user data, so the inbox must stay
  // where it is.
  guint subscribe(OVEventKeyValueSet* filter, Inbox& inbox) {
    guint id = 0;
    GError* error = nullptr;
    EXPECT_TRUE(ov_event_handler_subscribe(handler_, filter, &id, &Inbox::onEvent, &inbox, &error));
    if (error != nullptr) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    ov_event_key_value_set_free(filter);
    return id;
  }

  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  OVEventHandler* handler_ = nullptr;
};

TEST_F(Subscriptions, KeysWithValuesMatchTheirTextFormAndKeysWithoutMatchAny) {
  const gint32 yes = TRUE;
  const gdouble half = 0.5;
  struct Case {
    const char* name;
    gconstpointer value;
    OVEventValueType type;
    const char* key;
    bool delivered;
  };
  // The delivered event holds Moving "1", Zoom "0.5" and Preset "1", and no Tilt. The Zoom filter
  // is written as "0.500000" and still has to match "0.5", while Preset "2" must not match "1". A
  // null value leaves the filter entry undefined, which asks for the key alone.
  const Case cases[] = {
      {"boolean true as 1", &yes, OV_VALUE_TYPE_BOOL, "Moving", true},
      {"double as %lf", &half, OV_VALUE_TYPE_DOUBLE, "Zoom", true},
      {"any value", nullptr, OV_VALUE_TYPE_STRING, "Preset", true},
      {"other text", "2", OV_VALUE_TYPE_STRING, "Preset", false},
      {"absent key", nullptr, OV_VALUE_TYPE_INT, "Tilt", false},
  };
  // Held by pointer because the subscriptions keep the addresses: growing the vector must not move
  // an inbox, and its mutex could not be moved anyway.
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const auto& c : cases) {
    OVEventKeyValueSet* filter = ov_event_key_value_set_new();
    // Each filter shares this matching topic, so the second key alone decides the outcome.
    ov_event_key_value_set_add_key_value(filter, "topic0", "tns1", "PTZController", OV_VALUE_TYPE_STRING,
                                         nullptr);
    ov_event_key_value_set_add_key_value(filter, c.key, "", c.value, c.type, nullptr);
    inboxes.push_back(std::make_unique<Inbox>());
    subscribe(filter, *inboxes.back());
  }
  // Five subscriptions through one handler share a single consumer.
  EXPECT_EQ(devbus::consumersCreatedForTest(), std::vector<std::string>{"scenewatch Consumer"});

  devbus::deliverForTest({key("tns1", "topic0", EVENT_VALUE_TYPE_STRING, "PTZController"),
                          key("", "Moving", EVENT_VALUE_TYPE_BOOL, "1"),
                          key("", "Zoom", EVENT_VALUE_TYPE_DOUBLE, "0.5"),
                          key("", "Preset", EVENT_VALUE_TYPE_STRING, "1")});
  // Without the flush, an inbox expected to stay empty could pass just because its event was still
  // on the way.
  devbus::flushForTest();
  for (size_t i = 0; i < inboxes.size(); ++i) {
    EXPECT_EQ(inboxes[i]->size(), cases[i].delivered ? 1u : 0u) << cases[i].name;
  }
  ASSERT_EQ(inboxes[0]->size(), 1u);
  const OVEventKeyValueSet* received = ov_event_get_key_value_set(inboxes[0]->events[0]);
  gint32 moving = FALSE;
  gdouble zoom = 0;
  EXPECT_TRUE(ov_event_key_value_set_get_boolean(received, "Moving", "", &moving, nullptr));
  // Asks with a missing name space for a key delivered in the empty one; both have to name the
  // same entry.
  EXPECT_TRUE(ov_event_key_value_set_get_double(received, "Zoom", nullptr, &zoom, nullptr));
  EXPECT_TRUE(moving);
  EXPECT_EQ(zoom, 0.5);
  // Checks that a time arrived, not which one.
  EXPECT_NE(ov_event_get_time_stamp(inboxes[0]->events[0])->tv_sec, 0);
}

TEST_F(Subscriptions, ElementTaggedTextArrivesAsAnElementOtherTextAsText) {
  Inbox inbox;
  OVEventKeyValueSet* filter = ov_event_key_value_set_new();
  ov_event_key_value_set_add_key_value(filter, "topic0", "tns1", "Device", OV_VALUE_TYPE_STRING, nullptr);
  subscribe(filter, inbox);
  // Sent once with the element tag and once without, so the tag is the sole difference between
  // Tagged and Plain.
  const char* xml = "<tt:Item Name=\"a &amp; b\"><tt:Value>1</tt:Value></tt:Item>";
  devbus::deliverForTest({key("tns1", "topic0", EVENT_VALUE_TYPE_STRING, "Device"),
                          key("", "Tagged", EVENT_VALUE_TYPE_STRING, xml, {"onvif-element"}),
                          key("", "Broken", EVENT_VALUE_TYPE_STRING, "<unclosed", {"onvif-element"}),
                          key("", "Plain", EVENT_VALUE_TYPE_STRING, xml)});
  devbus::flushForTest();
  ASSERT_EQ(inbox.size(), 1u);
  const OVEventKeyValueSet* received = ov_event_get_key_value_set(inbox.events[0]);
  OVEventElementItem* item = nullptr;
  ASSERT_TRUE(ov_event_key_value_set_get_element(received, "Tagged", "", &item, nullptr));
  ASSERT_NE(item, nullptr);
  // Parsing and writing back has to give the same text, including the escaped ampersand.
  gchar* written = ov_event_element_item_to_string(item);
  EXPECT_STREQ(written, xml);
  g_free(written);
  ov_event_element_item_free(item);

  // Starts as another type, so the check below proves that the lookup wrote it. Text that does not
  // parse keeps its entry, as an element.
  OVEventValueType type = OV_VALUE_TYPE_INT;
  ASSERT_TRUE(ov_event_key_value_set_get_value_type(received, "Broken", "", &type, nullptr));
  EXPECT_EQ(type, OV_VALUE_TYPE_ELEMENT);
  gchar* text = nullptr;
  ASSERT_TRUE(ov_event_key_value_set_get_string(received, "Plain", "", &text, nullptr));
  EXPECT_STREQ(text, xml);
  g_free(text);
}

TEST_F(Subscriptions, AnEventSentWithoutTimeArrivesWithoutTime) {
  Inbox inbox;
  OVEventKeyValueSet* filter = ov_event_key_value_set_new();
  // No value is given, so the filter takes any Level.
  ov_event_key_value_set_add_key_value(filter, "Level", "", nullptr, OV_VALUE_TYPE_INT, nullptr);
  subscribe(filter, inbox);

  OVEventKeyValueSet* values = ov_event_key_value_set_new();
  const gint32 level = 2;
  ov_event_key_value_set_add_key_value(values, "Level", "", &level, OV_VALUE_TYPE_INT, nullptr);
  guint id = 0;
  ASSERT_TRUE(ov_event_handler_declare(handler_, values, 1, &id, nullptr, nullptr, nullptr));
  // Assembled by hand with just the set filled in, to leave the time unset. The event takes over
  // values, which is why the test does not free the set itself.
  OVEvent* untimed = event_object_new_internal();
  untimed->key_value_set = values;
  ASSERT_TRUE(ov_event_handler_send_event(handler_, id, untimed, nullptr));
  ov_event_free(untimed);
  devbus::flushForTest();
  ASSERT_EQ(inbox.size(), 1u);
  // A missing time is read as zero seconds and microseconds.
  EXPECT_EQ(ov_event_get_time_stamp(inbox.events[0])->tv_sec, 0);
  EXPECT_EQ(ov_event_get_time_stamp(inbox.events[0])->tv_usec, 0);
}

TEST_F(Subscriptions, RefusedSubscriptionsAndUnsubscriptions) {
  GError* error = nullptr;
  // No consumer exists yet, so this fails earlier, and with another message, than the unknown id
  // further down.
  EXPECT_FALSE(ov_event_handler_unsubscribe(handler_, 1, &error));
  ASSERT_NE(error, nullptr);
  // The codes are compared as numbers, so renumbering the error enumerators fails this test.
  EXPECT_EQ(error->code, 7);
  EXPECT_STREQ(error->message, "No subscriptions have been registered");
  g_clear_error(&error);

  OVEventKeyValueSet* filter = ov_event_key_value_set_new();
  OVEventElementItem* item = ov_event_element_item_new("Item", "tt");
  ov_event_key_value_set_add_key_value(filter, "Data", "", item, OV_VALUE_TYPE_ELEMENT, nullptr);
  ov_event_element_item_free(item);
  guint id = 0;
  Inbox inbox;
  EXPECT_FALSE(ov_event_handler_subscribe(handler_, filter, &id, &Inbox::onEvent, &inbox, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 1);
  EXPECT_STREQ(error->message, "Cannot subscribe to specific element items");
  g_clear_error(&error);
  // Freed here because the library call, unlike the fixture's subscribe helper, leaves the filter
  // with its caller.
  ov_event_key_value_set_free(filter);

  devbus::refuseSubscriptionsForTest(true);
  filter = ov_event_key_value_set_new();
  // Gets as far as creating the consumer, then receives id 0. The filter is kept for the retry
  // below, whose helper frees it.
  EXPECT_FALSE(ov_event_handler_subscribe(handler_, filter, &id, &Inbox::onEvent, &inbox, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 6);
  EXPECT_STREQ(error->message, "Failed to setup subscription");
  g_clear_error(&error);
  devbus::refuseSubscriptionsForTest(false);

  id = subscribe(filter, inbox);
  // A consumer and one subscription exist now, so it is the id that is refused.
  EXPECT_FALSE(ov_event_handler_unsubscribe(handler_, id + 1, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 7);
  EXPECT_STREQ(error->message, "No such subscription");
  g_clear_error(&error);
  EXPECT_TRUE(ov_event_handler_unsubscribe(handler_, id, nullptr)) << "not blocked by the refused one";
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 0);

  subscribe(ov_event_key_value_set_new(), inbox);
  // The first consumer came from the refused attempt and served the retry; confirming its last
  // unsubscription freed it, so this subscription needed a second.
  EXPECT_EQ(devbus::consumersCreatedForTest(),
            (std::vector<std::string>{"scenewatch Consumer", "scenewatch Consumer"}));
}

TEST_F(Subscriptions, AnUnconfirmedUnsubscriptionReturnsAfterTwoSeconds) {
  Inbox inbox;
  const guint id = subscribe(ov_event_key_value_set_new(), inbox);
  ovevent::testing::ObservedClock clock;
  // Holding the confirmation back forces the unsubscription to run into its time limit.
  devbus::setConfirmationForTest(devbus::Confirmation::held);
  // Atomic because it is read while the waiter runs; result is read after the join and needs no
  // such care.
  std::atomic<bool> returned{false};
  gboolean result = FALSE;
  std::thread waiter([&] {
    result = ov_event_handler_unsubscribe(handler_, id, nullptr);
    returned = true;
  });
  // Time may advance only once the waiter has taken its starting time, or the two seconds would be
  // counted from a later point.
  clock.waitForReads(2);
  // Stops one microsecond short of the limit. The further clock reads show that the waiter has
  // looked at the new time before the test checks that it has not returned.
  clock.advance(2s - 1us);
  clock.waitForReads(2);
  EXPECT_FALSE(returned.load());
  clock.advance(1us);
  waiter.join();
  // Running out of time counts as success.
  EXPECT_TRUE(result);
  // Lets the late confirmation run while the handler it points to still exists, before TearDown
  // frees it.
  devbus::releaseHeldConfirmationsForTest();
  devbus::flushForTest();
}

}  // namespace
