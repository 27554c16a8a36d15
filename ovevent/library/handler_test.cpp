// Declaring, sending and undeclaring through the event handler, against the
// event service stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ovevent/library/ov_event_handler.h"
#include "ovevent/library/ov_event_handler_internal.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"
#include "platform/ovpackage/ovpackage.h"

namespace {

using namespace std::chrono_literals;

// Drives the event handler through declaring, sending, undeclaring and freeing, then reads back
// what the device bus recorded. The fixture gives each test a handler and a key value set;
// motionAlarm() fills the set and declare() returns the id that later sends and undeclarations
// need. Failures arrive as a GError, which expectError compares and clears so the variable can
// serve the next call. Confirmations come separately from the calls, so tests flush the bus before
// reading what a callback left, and the tests of the wait limit hold confirmations back and move
// an observed clock.
void expectError(GError*& error, int code, const std::string& message) {
  ASSERT_NE(error, nullptr) << message;
  EXPECT_EQ(error->domain, g_quark_from_string("OVEventError"));
  EXPECT_EQ(error->code, code);
  EXPECT_EQ(std::string(error->message), message);
  g_clear_error(&error);
}

// The members are built before SetUp and destroyed after TearDown, so the device root and the
// event service are there for as long as the fixture's handler is used and freed.
class EventHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package file has to exist before the handler is made, because the handler looks up its
    // application name on creation. APPNAME=scenewatch later shows up as the producer name
    // "scenewatch Producer".
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    handler_ = ov_event_handler_new();
  }
  void TearDown() override {
    // A test that frees the handler itself sets handler_ to null, which keeps it from being freed
    // twice.
    if (handler_ != nullptr) ov_event_handler_free(handler_);
    ov_event_key_value_set_free(set_);
  }

  // tns1:topic0 = "VideoSource", Source = 3 (source), State = false (data).
  OVEventKeyValueSet* motionAlarm() {
    const gint32 source = 3;
    const gint32 state = FALSE;
    // The variable arguments run in groups of key, name space, value and type, closed by the final
    // nullptr. Strings are passed directly, integers and booleans by address, so each value must
    // fit the type named after it.
    ov_event_key_value_set_add_key_values(set_, nullptr, "topic0", "tns1", "VideoSource",
                                          OV_VALUE_TYPE_STRING, "Source", "", &source, OV_VALUE_TYPE_INT,
                                          "State", "", &state, OV_VALUE_TYPE_BOOL, nullptr);
    ov_event_key_value_set_add_nice_names(set_, "topic0", "tns1", "Video source", "Video source", nullptr);
    // These marks decide how the keys are declared: a source key goes out with its value, a data
    // key without one. The user-defined mark adds a further tag to Source.
    ov_event_key_value_set_mark_as_source(set_, "Source", "", nullptr);
    ov_event_key_value_set_mark_as_user_defined(set_, "Source", "", "wstype:tt:ReferenceToken", nullptr);
    ov_event_key_value_set_mark_as_data(set_, "State", "", nullptr);
    // This is the fixture's own set, not a copy. Tests go on changing and declaring set_ after the
    // call, and TearDown frees it.
    return set_;
  }

  guint declare(const OVEventKeyValueSet* set, gint stateless, const char* stateKey = nullptr) {
    guint id = 0;
    GError* error = nullptr;
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and the test continues with whatever id holds, 0 if the call left it alone.
    EXPECT_TRUE(
        ov_event_handler_declare_event(handler_, set, stateless, stateKey, &id, nullptr, nullptr, &error));
    if (error != nullptr) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return id;
  }

  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  OVEventHandler* handler_ = nullptr;
  OVEventKeyValueSet* set_ = ov_event_key_value_set_new();
};

TEST_F(EventHandler, DeclaresValuesNameSpacesTagsNiceNamesAndStateKeys) {
  const guint stateful = declare(motionAlarm(), 0);
  // The same set is declared again, this time naming Source as the state key, to compare both ways
  // of choosing the state.
  const guint withStateKey = declare(set_, 0, "Source");
  ASSERT_NE(stateful, 0u);

  // Two declarations, one producer: the second declaration uses the producer the first one
  // created.
  EXPECT_EQ(devbus::producersCreatedForTest(), std::vector<std::string>{"scenewatch Producer"});
  const auto declarations = devbus::declarationsForTest();
  ASSERT_EQ(declarations.size(), 2u);
  const devbus::DeclarationRecord& first = declarations[0];
  EXPECT_EQ(first.id, stateful);
  const devbus::KeyRecord* topic = first.find("tns1", "topic0");
  const devbus::KeyRecord* source = first.find("", "Source");
  const devbus::KeyRecord* state = first.find("", "State");
  ASSERT_TRUE(topic && source && state);
  EXPECT_EQ(topic->value, "VideoSource");
  EXPECT_EQ(topic->keyNiceName, "Video source");
  EXPECT_TRUE(source->hasValue) << "a source key is declared with its value";
  EXPECT_EQ(source->value, "3");
  EXPECT_EQ(source->type, EVENT_VALUE_TYPE_INT);
  EXPECT_TRUE(source->hasTag("onvif-source") && source->hasTag("wstype:tt:ReferenceToken"));
  EXPECT_FALSE(state->hasValue) << "a data key is declared without value";
  EXPECT_EQ(state->type, EVENT_VALUE_TYPE_BOOL);
  EXPECT_TRUE(state->isState) << "without a state key every data key is state";
  EXPECT_FALSE(source->isState);

  const devbus::DeclarationRecord& second = declarations[1];
  EXPECT_EQ(second.id, withStateKey);
  // A named state key replaces the default. Source becomes state although it is a source key, and
  // the data key State no longer counts.
  EXPECT_TRUE(second.find("", "Source")->isState);
  EXPECT_FALSE(second.find("", "State")->isState);
}

TEST_F(EventHandler, RefusedDeclarationsLeaveNothingDeclared) {
  motionAlarm();
  // A null value adds the key with a type but leaves it undefined, which a stateful declaration
  // refuses and a stateless one accepts.
  ov_event_key_value_set_add_key_value(set_, "Pending", "", nullptr, OV_VALUE_TYPE_STRING, nullptr);
  struct Case {
    const char* name;
    // Switches a refusal by the service on before the call and off after it, so that it cannot
    // reach the next case. Null where the arguments alone cause the failure.
    void (*hook)(bool on);
    gint stateless;
    gpointer userData;
    int code;
    const char* message;
  };
  static int someData;
  // The cases after the first are stateless, because with 0 the undefined Pending key would by
  // itself be enough to refuse them.
  const Case cases[] = {
      {"undefined value in a stateful event", nullptr, 0, nullptr, 1,
       "The value associated with key: Pending is undefined. Events that aren't declared stateless must not "
       "contain "
       "undefined values."},
      {"user data without callback", nullptr, 1, &someData, 1,
       "User data supplied without a callback function."},
      {"refused tag", [](bool on) { devbus::refuseTagForTest(on ? "wstype:tt:ReferenceToken" : ""); }, 1,
       nullptr, 3, "Could not apply the tag wstype:tt:ReferenceToken to the key Source"},
      {"refused declaration", devbus::refuseDeclarationsForTest, 1, nullptr, 0, "Failed to declare event"},
  };
  for (const auto& c : cases) {
    if (c.hook != nullptr) c.hook(true);
    // An arbitrary non-zero start value, which must still be there afterwards: a refused
    // declaration does not touch the caller's id.
    guint id = 77;
    GError* error = nullptr;
    EXPECT_FALSE(ov_event_handler_declare_event(handler_, set_, c.stateless, nullptr, &id, nullptr,
                                                c.userData, &error))
        << c.name;
    expectError(error, c.code, c.message);
    EXPECT_EQ(id, 77u) << c.name;
    if (c.hook != nullptr) c.hook(false);
  }
  EXPECT_TRUE(devbus::declarationsForTest().empty());

  // The state key must be one the service accepts.
  ov_event_key_value_set_remove_key(set_, "Pending", "", nullptr);
  // Pending has been removed by now, since this declaration is stateful and the undefined value
  // would be a second reason to refuse it.
  devbus::refuseStateKeysForTest(true);
  GError* error = nullptr;
  EXPECT_FALSE(ov_event_handler_declare2(handler_, set_, 0, "State", nullptr, nullptr, nullptr, &error));
  expectError(error, 1, "Key not accepted as state: State");
  devbus::refuseStateKeysForTest(false);

  // Stateless, the undefined key is declared without value.
  ov_event_key_value_set_add_key_value(set_, "Pending", "", nullptr, OV_VALUE_TYPE_STRING, nullptr);
  const guint id = declare(set_, 1);
  // Exactly one declaration is recorded, so none of the refused attempts above left a trace.
  ASSERT_EQ(devbus::declarationsForTest().size(), 1u);
  EXPECT_EQ(devbus::declarationsForTest()[0].id, id);
  EXPECT_FALSE(devbus::declarationsForTest()[0].find("", "Pending")->hasValue);
}

TEST_F(EventHandler, ConfirmsDeclarationsThroughTheCallback) {
  // The atomic member lets the callback store the id from a thread other than the test's.
  struct Seen {
    std::atomic<guint> id{0};
  } seen;
  guint id = 0;
  ASSERT_TRUE(ov_event_handler_declare(
      handler_, motionAlarm(), 1, &id,
      [](guint declared, gpointer data) { static_cast<Seen*>(data)->id = declared; }, &seen, nullptr));
  // Delivers the outstanding confirmation. Without it the comparison could run before the callback
  // has stored the id.
  devbus::flushForTest();
  EXPECT_EQ(seen.id.load(), id);
}

TEST_F(EventHandler, SendsWithTheEventTimeAndReportsSendFailures) {
  GError* error = nullptr;
  // Made before anything is declared, so the first send and undeclaration fail for want of any
  // declaration. Sending problems of this kind carry code 5, undeclaring ones code 4.
  OVEvent* event = ov_event_new(motionAlarm(), nullptr);
  EXPECT_FALSE(ov_event_handler_send_event(handler_, 1, event, &error));
  expectError(error, 5, "No events have been declared");
  EXPECT_FALSE(ov_event_handler_undeclare(handler_, 1, &error));
  expectError(error, 4, "No declarations have been registered");

  const guint id = declare(set_, 0);
  const struct timeval when = {1700000000, 250000};
  OVEvent* timed = ov_event_new(set_, &when);
  ASSERT_TRUE(ov_event_handler_send_event(handler_, id, timed, &error));
  ov_event_free(timed);
  const auto sent = devbus::sentEventsForTest();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, id);
  // Seconds and microseconds are joined into one number: 1700000000 s and 250000 us give
  // 1700000000250000.
  EXPECT_EQ(sent[0].unixMicroseconds, 1700000000LL * 1000000 + 250000);
  EXPECT_EQ(sent[0].find("", "State")->value, "0");
  EXPECT_EQ(sent[0].find("tns1", "topic0")->value, "VideoSource");

  // Now that a declaration exists, an unknown id gets a different message from the one for a
  // handler without declarations.
  EXPECT_FALSE(ov_event_handler_send_event(handler_, id + 100, event, &error));
  expectError(error, 5, "No such event declaration");

  OVEventKeyValueSet* other = ov_event_key_value_set_new();
  // State was declared as a boolean, so a string value under the same key does not match the
  // declaration.
  ov_event_key_value_set_add_key_value(other, "State", "", "on", OV_VALUE_TYPE_STRING, nullptr);
  OVEvent* mismatched = ov_event_new(other, nullptr);
  // The event holds its own copy of the set, so the set can go before the event is sent.
  ov_event_key_value_set_free(other);
  EXPECT_FALSE(ov_event_handler_send_event(handler_, id, mismatched, &error));
  expectError(error, 1, "The supplied OVKeyvalueSet does not match the declared OVEventKeyValueSet");
  ov_event_free(mismatched);

  devbus::refuseSendsForTest(true);
  // This event fits the declaration, which leaves the refusing service as the only cause of the
  // failure.
  EXPECT_FALSE(ov_event_handler_send_event(handler_, id, event, &error));
  expectError(error, 5, "Failed to send event");
  devbus::refuseSendsForTest(false);

  // A data key declared without value and left out of the event.
  OVEventKeyValueSet* partial = ov_event_key_value_set_new();
  const gint32 source = 3;
  // Only Source is given. State has no value from the declaration either, so the send is refused
  // for an unset value.
  ov_event_key_value_set_add_key_value(partial, "Source", "", &source, OV_VALUE_TYPE_INT, nullptr);
  OVEvent* incomplete = ov_event_new(partial, nullptr);
  ov_event_key_value_set_free(partial);
  EXPECT_FALSE(ov_event_handler_send_event(handler_, id, incomplete, &error));
  expectError(error, 5, "One or more keys have unset values");
  ov_event_free(incomplete);
  ov_event_free(event);
  // Still only the timed event: none of the failed sends was recorded.
  EXPECT_EQ(devbus::sentEventsForTest().size(), 1u);
}

TEST_F(EventHandler, StateAnswersCarryTheLastSentValuesOfSourceAndDataKeys) {
  const guint id = declare(motionAlarm(), 0);
  auto state = devbus::queryStateForTest(id);
  // The state can be queried before anything has been sent.
  ASSERT_TRUE(state);

  // A caller that builds its values afresh sends them untagged; the
  // declaration still knows which keys are source and data.
  OVEventKeyValueSet* fresh = ov_event_key_value_set_new();
  const gint32 source = 3;
  const gint32 on = TRUE;
  ov_event_key_value_set_add_key_value(fresh, "Source", "", &source, OV_VALUE_TYPE_INT, nullptr);
  ov_event_key_value_set_add_key_value(fresh, "State", "", &on, OV_VALUE_TYPE_BOOL, nullptr);
  ov_event_key_value_set_add_key_value(fresh, "topic0", "tns1", "VideoSource", OV_VALUE_TYPE_STRING, nullptr);
  OVEvent* event = ov_event_new(fresh, nullptr);
  ov_event_key_value_set_free(fresh);
  ASSERT_TRUE(ov_event_handler_send_event(handler_, id, event, nullptr));
  ov_event_free(event);

  state = devbus::queryStateForTest(id);
  ASSERT_TRUE(state);
  // Tells a key that is absent from the answer, "(missing)", from one that is listed without a
  // value, "(unset)".
  auto valueOf = [&](const char* key) -> std::string {
    for (const auto& record : *state) {
      if (record.key == key) return record.hasValue ? record.value : "(unset)";
    }
    return "(missing)";
  };
  // The set was declared with State false, so "1" can only come from the event just sent.
  EXPECT_EQ(valueOf("State"), "1");
  EXPECT_EQ(valueOf("Source"), "3");
  EXPECT_EQ(valueOf("topic0"), "(unset)") << "only source and data keys answer";
}

TEST_F(EventHandler, UndeclarationErrorsAndTheConfirmationWaitLimit) {
  const guint id = declare(motionAlarm(), 0);
  GError* error = nullptr;
  EXPECT_FALSE(ov_event_handler_undeclare(handler_, id + 1, &error));
  expectError(error, 4, "No such declaration");

  ovevent::testing::ObservedClock clock;
  // Held confirmations make the undeclaration wait until its time limit, which the clock below
  // controls.
  devbus::setConfirmationForTest(devbus::Confirmation::held);
  // Read here while the waiter may be writing it, hence atomic. The plain result is read only
  // after join().
  std::atomic<bool> returned{false};
  gboolean result = FALSE;
  std::thread waiter([&] {
    result = ov_event_handler_undeclare(handler_, id, nullptr);
    returned = true;
  });
  // The waiter must have read its starting time before the clock moves; otherwise the limit would
  // be counted from the later time.
  clock.waitForReads(2);
  // The limit is two seconds. At 1999999 us the call must still be waiting, and the one further
  // microsecond below ends it.
  clock.advance(2s - 1us);
  clock.waitForReads(2);  // it looked at the clock again and went on waiting
  EXPECT_FALSE(returned.load());
  clock.advance(1us);
  waiter.join();
  // Running into the limit still counts as success, although the confirmation has not arrived.
  EXPECT_TRUE(result);

  // The next undeclaration is not held up by the first.
  EXPECT_FALSE(ov_event_handler_undeclare(handler_, id, &error));
  expectError(error, 4, "No such declaration");
  devbus::releaseHeldConfirmationsForTest();
  devbus::flushForTest();
  EXPECT_EQ(devbus::activeDeclarationsForTest(), 0);
}

TEST_F(EventHandler, TheLastConfirmedUndeclarationReleasesTheProducer) {
  const guint first = declare(motionAlarm(), 0);
  const guint second = declare(set_, 0);
  ASSERT_TRUE(ov_event_handler_undeclare(handler_, first, nullptr));
  ASSERT_TRUE(ov_event_handler_undeclare(handler_, second, nullptr));
  GError* error = nullptr;
  // The null event does not matter here: the absence of declarations is what gets reported.
  EXPECT_FALSE(ov_event_handler_send_event(handler_, second, nullptr, &error));
  expectError(error, 5, "No events have been declared");
  // Declaring again creates a second producer of the same name, which shows that the first was
  // released with the last declaration.
  declare(set_, 0);
  EXPECT_EQ(devbus::producersCreatedForTest(),
            (std::vector<std::string>{"scenewatch Producer", "scenewatch Producer"}));
  EXPECT_EQ(devbus::overtakenConfirmationsForTest(), 0);
}

TEST_F(EventHandler, DeclaresFromServiceTemplates) {
  // The template lists keys with their types but no values; the values come from the set passed
  // when declaring.
  devbus::addTemplateForTest("Tampering",
                             {{"topic0", EVENT_VALUE_TYPE_STRING}, {"Level", EVENT_VALUE_TYPE_INT}});
  const gint32 level = 4;
  ov_event_key_value_set_add_key_value(set_, "topic0", "tns1", "VideoSource", OV_VALUE_TYPE_STRING, nullptr);
  ov_event_key_value_set_add_key_value(set_, "Level", "", &level, OV_VALUE_TYPE_INT, nullptr);
  guint id = 0;
  GError* error = nullptr;
  ASSERT_TRUE(
      ov_event_handler_declare_from_template(handler_, "Tampering", set_, &id, nullptr, nullptr, &error));
  ASSERT_EQ(devbus::declarationsForTest().size(), 1u);
  EXPECT_EQ(devbus::declarationsForTest()[0].templateName, "Tampering");
  OVEvent* event = ov_event_new(set_, nullptr);
  EXPECT_TRUE(ov_event_handler_send_event(handler_, id, event, nullptr));
  ov_event_free(event);
  EXPECT_EQ(devbus::sentEventsForTest().at(0).find("", "Level")->value, "4");

  EXPECT_FALSE(
      ov_event_handler_declare_from_template(handler_, "Unknown", set_, &id, nullptr, nullptr, &error));
  // An unknown template name is reported in the same words as a set that does not fit its
  // template.
  expectError(error, 1, "The supplied KeyValueSet does not match the template values");
  // id still held the earlier declaration's number, so the failed call has reset it to 0.
  // ov_event_handler_declare_event, by contrast, leaves the id as it was.
  EXPECT_EQ(id, 0u);
  // Adding an existing key again replaces its value, here with an undefined one, which a template
  // declaration refuses.
  ov_event_key_value_set_add_key_value(set_, "Level", "", nullptr, OV_VALUE_TYPE_INT, nullptr);
  EXPECT_FALSE(
      ov_event_handler_declare_from_template(handler_, "Tampering", set_, &id, nullptr, nullptr, &error));
  expectError(error, 1, "The value for key: Level is undefined");
}

TEST_F(EventHandler, WithoutAPackageNameTheProducerIsNamedForTheProcess) {
  ovpackage::failLookupsForTest(true);
  // Lookups fail only while the handler is being created. The fallback name still appears at the
  // later declaration, so the name is settled in ov_event_handler_new.
  OVEventHandler* external = ov_event_handler_new();
  ovpackage::failLookupsForTest(false);
  guint id = 0;
  ASSERT_TRUE(ov_event_handler_declare(external, motionAlarm(), 1, &id, nullptr, nullptr, nullptr));
  EXPECT_EQ(devbus::producersCreatedForTest(),
            std::vector<std::string>{"External application: " + std::to_string(getpid()) + " Producer"});
  ov_event_handler_free(external);
}

TEST_F(EventHandler, FreeingWithPromptConfirmationsNeverWaitsOutALimit) {
  motionAlarm();
  // Declaring the same set repeatedly gives a separate declaration each time.
  for (int i = 0; i < 20; ++i) declare(set_, 0);
  ASSERT_EQ(devbus::activeDeclarationsForTest(), 20);
  // Freeing undeclares whatever is still declared, so the test does not undeclare the twenty
  // itself.
  ov_event_handler_free(handler_);
  handler_ = nullptr;
  EXPECT_EQ(devbus::undeclarationsForTest().size(), 20u);
  EXPECT_EQ(devbus::overtakenConfirmationsForTest(), 0);
}

TEST_F(EventHandler, AHandlerWithConfirmationsOutstandingIsReleasedWhenTheyArrive) {
  declare(motionAlarm(), 0);
  // Set after declaring, so the one confirmation held is that of the undeclaration made by the
  // free.
  devbus::setConfirmationForTest(devbus::Confirmation::held);
  ovevent::testing::ObservedClock clock;
  // The free blocks until the clock reaches the limit, so it needs a thread of its own while the
  // test moves the clock.
  std::thread freeing([this] { ov_event_handler_free(handler_); });
  clock.waitForReads(2);
  clock.advance(2s);
  freeing.join();
  // Still there for the confirmation; released once it has come.
  EXPECT_EQ(devbus::heldConfirmationsForTest(), 1);
  // Later counts are compared with this one, not with a fixed number. It must be at least 1
  // because the handler being freed still exists.
  const gint live = ov_event_handler_live_count();
  ASSERT_GE(live, 1);
  devbus::releaseHeldConfirmationsForTest();
  devbus::flushForTest();
  EXPECT_EQ(devbus::heldConfirmationsForTest(), 0);
  EXPECT_EQ(ov_event_handler_live_count(), live) << "the free gave up waiting; the handler must still be there";
  // handler_ is usable here only because the free returned with a confirmation outstanding. Now
  // that it has arrived, this call releases the handler, and the pointer is cleared for TearDown.
  ov_event_handler_destroy_if_ready(handler_);
  handler_ = nullptr;
  EXPECT_EQ(ov_event_handler_live_count(), live - 1) << "released once the confirmation came";
}

}  // namespace
