/*
 * Exercises the devbus C interface from both ends: producers declare, send and undeclare events,
 * and consumers subscribe with expressions and collect what reaches their callbacks. Callbacks
 * arrive on the service thread, so the collecting structs carry a mutex and the tests flush or
 * wait before they look at results. The tests share a fixture whose helpers declare one standard
 * event and send it. The devbus:: hooks hold back confirmations, expose the sent events and reset
 * the bus between tests.
 */
#include "platform/devbus/devbus.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

// The bus is shared by the whole process, so it is reset before and after each test; state left by
// a failed assertion cannot reach the next one.
class Devbus : public ::testing::Test {
 protected:
  void SetUp() override { devbus::resetForTest(); }
  void TearDown() override { devbus::resetForTest(); }

  // A producer with one declaration: tns1:topic0 = "Device" (fixed),
  // tnsorvane:topic1 = "Configuration" (fixed), "change" (string, no value),
  // "flag" (bool, no value).
  guint declareDeviceEvent(EventProducer* producer) {
    EventDeclaration* declaration = event_declaration_new();
    EXPECT_TRUE(event_declaration_add_key_value(declaration, "topic0", "Device", EVENT_VALUE_TYPE_STRING));
    EXPECT_TRUE(event_declaration_set_name_space(declaration, "topic0", "tns1"));
    EXPECT_TRUE(
        event_declaration_add_key_value(declaration, "topic1", "Configuration", EVENT_VALUE_TYPE_STRING));
    EXPECT_TRUE(event_declaration_set_name_space(declaration, "topic1", "tnsorvane"));
    EXPECT_TRUE(event_declaration_add_key(declaration, "change", EVENT_VALUE_TYPE_STRING));
    EXPECT_TRUE(event_declaration_set_name_space(declaration, "change", ""));
    EXPECT_TRUE(event_declaration_add_key(declaration, "flag", EVENT_VALUE_TYPE_BOOL));
    EXPECT_TRUE(event_declaration_add_key_tag(declaration, "flag", "onvif-data"));
    EXPECT_FALSE(event_declaration_add_key(declaration, "flag", EVENT_VALUE_TYPE_INT)) << "each key once";
    guint id = event_producer_declare_and_notify(producer, declaration, nullptr, nullptr);
    event_declaration_free(declaration);
    return id;
  }

  // Sends one event from declareDeviceEvent(). A null change leaves that key without a value,
  // which makes the send fail and fill error; an id that is not declared gives no event and
  // returns false with error untouched.
  bool send(EventProducer* producer, guint id, const char* change, gint32 flag, GError** error = nullptr) {
    DevbusEvent* event = event_producer_prepare_event(producer, id);
    if (event == nullptr) return false;
    if (change != nullptr) {
      EXPECT_TRUE(event_set_value(event, "change", change));
    }
    // A boolean is passed by the address of a gint32, a string directly as its pointer.
    EXPECT_TRUE(event_set_value(event, "flag", &flag));
    EXPECT_FALSE(event_set_value(event, "flag", &flag)) << "a value is set once";
    gboolean sent = event_producer_send_event(producer, event, error);
    event_free(event);
    return sent;
  }
};

// Collects the "change" text of each event it is subscribed to; it must outlive the subscription,
// which holds a bare pointer to it.
struct Received {
  std::mutex mutex;
  std::vector<std::string> changes;

  static void onEvent(DevbusEvent* event, gpointer userData) {
    auto* self = static_cast<Received*>(userData);
    for (guint i = 0; i < event_get_key_count(event); ++i) {
      const gchar* text = nullptr;
      // The key is tested first because text can receive only a string; for "flag" the pointer
      // would have the wrong type.
      if (std::string(event_get_key_at(event, i)) == "change" && event_get_typed_value_at(event, i, &text)) {
        std::lock_guard<std::mutex> lock(self->mutex);
        // Copied before event_free(), after which the text may no longer be valid.
        self->changes.push_back(text);
      }
    }
    event_free(event);
  }
};

// One subscription per case, all open while a single event goes out, so the cases also show that
// subscriptions do not disturb each other.
TEST_F(Devbus, SubscriptionsMatchValuesByTextAndKeysWithoutValueByPresence) {
  struct Term {
    const char* nameSpace;
    const char* key;
    const char* value;  // null: any value
  };
  struct Case {
    const char* name;
    std::vector<Term> terms;
    bool matches;
  };
  const Case cases[] = {
      {"fixed value", {{"tns1", "topic0", "Device"}, {"tnsorvane", "topic1", "Configuration"}}, true},
      {"other value", {{"tns1", "topic0", "Radar"}}, false},
      {"other name space", {{"tnsorvane", "topic0", "Device"}}, false},
      {"any value", {{"", "change", nullptr}}, true},
      {"boolean as text", {{"", "flag", "1"}}, true},
      {"boolean false", {{"", "flag", "0"}}, false},
      {"missing key", {{"", "absent", nullptr}}, false},
  };
  EventProducer* producer = event_producer_new("p");
  EventConsumer* consumer = event_consumer_new("c");
  const guint id = declareDeviceEvent(producer);
  ASSERT_NE(id, 0u);
  // Subscriptions keep the raw address, and a vector that grows moves its elements; the unique_ptr
  // keeps each Received in place.
  std::vector<std::unique_ptr<Received>> received;
  for (const auto& c : cases) {
    SubscribeExpression* expression = subscribe_expression_new();
    for (const Term& term : c.terms) {
      ASSERT_TRUE(term.value ? subscribe_expression_add_key_value(expression, term.key, term.value)
                             : subscribe_expression_add_key(expression, term.key));
      subscribe_expression_set_name_space(expression, term.key, term.nameSpace);
    }
    received.push_back(std::make_unique<Received>());
    EXPECT_NE(event_consumer_subscribe(consumer, expression, &Received::onEvent, received.back().get()), 0u);
    subscribe_expression_free(expression);
  }
  ASSERT_TRUE(send(producer, id, "[Rotation=90]", 1));
  // Waits until the callbacks have run; after that changes can be read without the lock.
  devbus::flushForTest();
  for (size_t i = 0; i < received.size(); ++i) {
    // The event carries Device, Configuration, "[Rotation=90]" and flag 1, so the term "flag" =
    // "1" counts one delivery and "0" none.
    EXPECT_EQ(received[i]->changes.size(), cases[i].matches ? 1u : 0u) << cases[i].name;
  }
  event_consumer_free(consumer);
  event_producer_free(producer);
}

// A run that sends for hours keeps only the latest events in memory.
TEST_F(Devbus, KeepsABoundedRecordOfTheLatestSentEvents) {
  EventProducer* producer = event_producer_new("p");
  const guint id = declareDeviceEvent(producer);
  // Five more than fit: events "0" to "4" fall out, "5" becomes the oldest, and the last one
  // carries sent - 1.
  const std::size_t sent = devbus::kKeptSentRecords + 5;
  for (std::size_t i = 0; i < sent; ++i) ASSERT_TRUE(send(producer, id, std::to_string(i).c_str(), 0));
  const auto kept = devbus::sentEventsForTest();
  ASSERT_EQ(kept.size(), devbus::kKeptSentRecords);
  ASSERT_NE(kept.front().find("", "change"), nullptr);
  EXPECT_EQ(kept.front().find("", "change")->value, "5");
  EXPECT_EQ(kept.back().find("", "change")->value, std::to_string(sent - 1));
  event_producer_free(producer);
}

TEST_F(Devbus, SendingRecordsTheEventAndRefusesKeysLeftWithoutValue) {
  // Must exist before the declaration, as the declare line read below is written under this root.
  ovk::testing::TempDeviceRoot root;
  EventProducer* producer = event_producer_new("scenewatch Producer");
  const guint id = declareDeviceEvent(producer);
  GError* error = nullptr;
  // "change" gets no value here, so the send is refused and nothing is recorded.
  EXPECT_FALSE(send(producer, id, nullptr, 0, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, g_quark_from_string("event-error-quark"));
  EXPECT_EQ(error->code, 7);
  g_clear_error(&error);
  ASSERT_TRUE(send(producer, id, "[x=1]", 0));

  const auto sent = devbus::sentEventsForTest();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].find("tns1", "topic0"), nullptr);
  EXPECT_EQ(sent[0].find("tns1", "topic0")->value, "Device") << "a fixed value is sent as declared";
  EXPECT_EQ(sent[0].find("", "change")->value, "[x=1]");

  std::ifstream in(root.at("/sim/events.jsonl"));
  std::vector<std::string> ops;
  std::string line;
  while (std::getline(in, line)) {
    json_t* record = json_loads(line.c_str(), 0, nullptr);
    ASSERT_NE(record, nullptr) << line;
    ops.push_back(json_string_value(json_object_get(record, "op")));
    EXPECT_STREQ(json_string_value(json_object_get(record, "producer")), "scenewatch Producer");
    json_decref(record);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"declare", "send"}));
  event_producer_free(producer);
}

struct Confirmations {
  std::mutex mutex;
  std::vector<guint> ids;
  int errors = 0;

  static void onUndeclared(guint id, gpointer userData, GError* error) {
    auto* self = static_cast<Confirmations*>(userData);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->ids.push_back(id);
    if (error != nullptr) {
      ++self->errors;
      g_error_free(error);
    }
  }
};

TEST_F(Devbus, ConfirmationHooksHoldDropOrFailConfirmations) {
  EventProducer* producer = event_producer_new("p");
  Confirmations confirmations;
  // An unknown id fails at once and is not confirmed; ids below would otherwise hold 999.
  EXPECT_FALSE(
      event_producer_undeclare_and_notify(producer, 999, &Confirmations::onUndeclared, &confirmations));

  // Held confirmations are set aside instead of queued, so flushing does not run them.
  devbus::setConfirmationForTest(devbus::Confirmation::held);
  const guint first = declareDeviceEvent(producer);
  const guint second = declareDeviceEvent(producer);
  ASSERT_TRUE(
      event_producer_undeclare_and_notify(producer, first, &Confirmations::onUndeclared, &confirmations));
  EXPECT_EQ(event_producer_prepare_event(producer, first), nullptr) << "gone before it is confirmed";
  ASSERT_TRUE(
      event_producer_undeclare_and_notify(producer, second, &Confirmations::onUndeclared, &confirmations));
  devbus::flushForTest();
  EXPECT_TRUE(confirmations.ids.empty());
  // Neither confirmation has started: the first request raises the count for its owner from 0 to
  // 1, and the second finds it above 0 and is counted once.
  EXPECT_EQ(devbus::overtakenConfirmationsForTest(), 1)
      << "the second request came before the first confirmation";
  devbus::releaseHeldConfirmationsForTest();
  devbus::flushForTest();
  EXPECT_EQ(confirmations.ids, (std::vector<guint>{first, second}));

  devbus::setConfirmationForTest(devbus::Confirmation::withError);
  ASSERT_TRUE(event_producer_undeclare_and_notify(producer, declareDeviceEvent(producer),
                                                  &Confirmations::onUndeclared, &confirmations));
  devbus::flushForTest();
  // This request succeeds but is not answered, so the total stays at the two released ones plus
  // the one with an error.
  devbus::setConfirmationForTest(devbus::Confirmation::never);
  ASSERT_TRUE(event_producer_undeclare_and_notify(producer, declareDeviceEvent(producer),
                                                  &Confirmations::onUndeclared, &confirmations));
  devbus::flushForTest();
  EXPECT_EQ(confirmations.ids.size(), 3u);
  EXPECT_EQ(confirmations.errors, 1);
  EXPECT_EQ(devbus::overtakenConfirmationsForTest(), 1) << "prompt confirmations are never overtaken";
  event_producer_free(producer);
}

TEST_F(Devbus, DeliversEventsDroppedIntoTheInboxByOtherProcesses) {
  ovk::testing::TempDeviceRoot root;
  struct Waiting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> changes;
    static void onEvent(DevbusEvent* event, gpointer self) {
      auto* waiting = static_cast<Waiting*>(self);
      const gchar* change = nullptr;
      for (guint i = 0; i < event_get_key_count(event); ++i) {
        if (std::string(event_get_key_at(event, i)) == "configuration_changes")
          event_get_typed_value_at(event, i, &change);
      }
      {
        std::lock_guard<std::mutex> lock(waiting->mutex);
        // A missing key is stored as an empty text, so the test fails on the comparison rather
        // than waiting forever.
        waiting->changes.push_back(change != nullptr ? change : "");
      }
      waiting->arrived.notify_all();
      event_free(event);
    }
  } waiting;
  EventConsumer* consumer = event_consumer_new("c");
  SubscribeExpression* expression = subscribe_expression_new();
  subscribe_expression_add_key_value(expression, "topic0", "Device");
  subscribe_expression_set_name_space(expression, "topic0", "tns1");
  ASSERT_NE(event_consumer_subscribe(consumer, expression, &Waiting::onEvent, &waiting), 0u);
  subscribe_expression_free(expression);

  // The content is written under /sim and then renamed into the inbox, so no half-written file
  // appears there. The temporary stream is closed at the end of its statement, before the rename.
  auto drop = [&](const std::string& name, const std::string& content) {
    const auto staged = root.at("/sim/" + name + ".part");
    std::ofstream(staged) << content;
    std::filesystem::rename(staged, root.at("/sim/devbus-inbox/" + name));
  };
  // Valid JSON whose "values" is not a list; dropped first to show that it does not stop the next
  // file.
  drop("1-broken.json", "{\"values\": 3}");
  drop("2-change.json",
       R"({"values": [{"namespace": "tns1", "key": "topic0", "type": "string", "value": "Device"},
                      {"key": "configuration_changes", "type": "string", "value": "[Rotation=90]"},
                      {"key": "flag", "type": "bool", "value": true}]})");
  {
    std::unique_lock<std::mutex> lock(waiting.mutex);
    // Inbox files are picked up at their own pace, so the test waits here instead of flushing; the
    // predicate also covers an event that came before the wait.
    waiting.arrived.wait(lock, [&] { return !waiting.changes.empty(); });
  }
  EXPECT_EQ(waiting.changes, std::vector<std::string>{"[Rotation=90]"});
  devbus::resetForTest();  // stops watching the inbox
  // A delivered file is removed, a refused one is kept with .rejected in place of .json.
  EXPECT_FALSE(std::filesystem::exists(root.at("/sim/devbus-inbox/2-change.json")));
  EXPECT_TRUE(std::filesystem::exists(root.at("/sim/devbus-inbox/1-broken.rejected")));
  event_consumer_free(consumer);
}

}  // namespace
