/*
 * The tests run the control API against a broker stand on a private bus, driven by a test event
 * loop, and check what arrives in the callbacks. The first group covers plain name and string
 * functions and needs no bus. The MdbControl fixture then gives each test its own bus, broker,
 * loop and connection, and callbacks record into small structs passed as user data, which the test
 * reads after running the loop until an expected count is reached. Where something must not
 * arrive, a genuine event is sent afterwards and awaited in its place. The last group checks slot
 * ownership and the limit of a slot container without a bus.
 */
#include "mdb/control.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mdb/testing/TestLoop.h"
#include "ovk/sys/Log.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"

namespace {

using mdbtest::ErrorLog;
using mdbtest::TestLoop;

// Goes both ways for each case: topic and source are built into a path, and parsing that path must
// give the same two strings back. A dot becomes two underscores while a slash in the source stays
// a separator, so "cam.1/left" turns into "cam__1/left".
TEST(MdbControlNames, ChannelObjectPathsBothWays) {
  struct Case {
    const char* topic;
    const char* source;
    const char* path;
  };
  const Case cases[] = {
      {"a.b", "c", "/com/orvane/MetadataBroker1/Producers/a__b/Channels/c"},
      {"com.orvane.scw.object_in_area", "orvane/scw",
       "/com/orvane/MetadataBroker1/Producers/com__orvane__scw__object_in_area/Channels/orvane/scw"},
      {"t", "cam.1/left", "/com/orvane/MetadataBroker1/Producers/t/Channels/cam__1/left"},
  };
  for (const auto& c : cases) {
    char* path = mdb_control_dbus_object_path_create(c.topic, c.source);
    EXPECT_STREQ(path, c.path);
    char* producer = nullptr;
    char* channel = nullptr;
    // The parser hands back two strings of its own, which the caller frees along with the path.
    mdb_control_get_producer_name_and_channel(path, &producer, &channel);
    EXPECT_STREQ(producer, c.topic);
    EXPECT_STREQ(channel, c.source);
    EXPECT_EQ(mdb_control_is_valid_name_format(c.topic, c.source), 1);
    free(path);
    free(producer);
    free(channel);
  }
  EXPECT_EQ(mdb_control_is_valid_name_format("a b", "c"), 0);
  // The double slash would leave an empty element in the object path, which D-Bus does not allow.
  EXPECT_EQ(mdb_control_is_valid_name_format("a", "c//d"), 0);
}

// The cases are an empty rest after the prefix, a path that ends before it, a producer without a
// channel part, and a misspelt "Channels" element.
TEST(MdbControlNames, PathsThatAreNoChannelPathsDoNotParse) {
  const char* const paths[] = {
      "/com/orvane/MetadataBroker1/Producers/",
      "/com/orvane/MetadataBroker1",
      "/com/orvane/MetadataBroker1/Producers/a__b",
      "/com/orvane/MetadataBroker1/Producers/a/Chanels/c",
  };
  for (const char* path : paths) {
    // Both pointers start at a non-null marker, so the check below passes only if the parser
    // itself writes a null. The other one must be written too, because free would be called on the
    // marker otherwise.
    char* producer = reinterpret_cast<char*>(1);
    char* channel = reinterpret_cast<char*>(1);
    mdb_control_get_producer_name_and_channel(path, &producer, &channel);
    EXPECT_TRUE(producer == nullptr || channel == nullptr) << path;
    free(producer);
    free(channel);
  }
}

TEST(MdbControlNames, ReplaceStringScansWithoutOverlaps) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  // In "a___b" the first two underscores match and the scan goes on behind them, so the third one
  // is left over and the result is "a._b". An empty replacement deletes the pattern, which turns
  // ".." into an empty string.
  const Case cases[] = {
      {"a.b.c", ".", "__", "a__b__c"}, {"a___b", "__", ".", "a._b"},  {"none", ".", "__", "none"},
      {"", ".", "__", ""},             {"..", ".", "", ""},           {"x__", "__", ".", "x."},
  };
  for (const auto& c : cases) {
    char* result = mdb_control_replace_string(c.text, c.pattern, c.replacement);
    EXPECT_STREQ(result, c.expected) << c.text;
    free(result);
  }
}

// Each entry is the producer and the channel joined by one space, in order of arrival. The struct
// is handed over as user data and must outlive the monitor that writes to it.
struct Registrations {
  std::vector<std::string> registered;
  std::vector<std::string> unregistered;
};

void onRegistered(const char* producer, const char* channel, void* data) {
  static_cast<Registrations*>(data)->registered.push_back(std::string(producer) + " " + channel);
}

void onUnregistered(const char* producer, const char* channel, void* data) {
  static_cast<Registrations*>(data)->unregistered.push_back(std::string(producer) + " " + channel);
}

// Counts every reply in calls, but adds to errors only for those that carry one, so a test can
// wait on calls and then look at how they ended.
struct Replies {
  int calls = 0;
  std::vector<std::string> errors;
  std::vector<std::string> values;
};

void onReply(void* data, const mdb_error_t* error) {
  auto* replies = static_cast<Replies*>(data);
  ++replies->calls;
  // The code comes first and the message after a space, which is the form the expected strings in
  // the error tests have.
  if (error != nullptr) replies->errors.push_back(std::to_string(error->code) + " " + error->message);
}

// Stores the value whether or not there was an error, then leaves the counting to onReply. Since
// calls goes up last, a test that waits on it finds the value already stored.
void onStringReply(const char* value, void* data, const mdb_error_t* error) {
  static_cast<Replies*>(data)->values.push_back(value);
  onReply(data, error);
}

// One instance serves one channel: readyChannel waits for ready to become exactly 1, so it needs a
// fresh one.
struct Signals {
  int ready = 0;
  std::vector<std::string> starts;
  int stops = 0;
};

void onStart(const char* id, void* data) { static_cast<Signals*>(data)->starts.push_back(id); }
void onStop(void* data) { ++static_cast<Signals*>(data)->stops; }
// The error argument is ignored, so ready says that the callback ran and not how the setup ended.
void onReady(void* data, const mdb_error_t*) { ++static_cast<Signals*>(data)->ready; }

// Another client on the bus, sending what only the broker should.
class Forger {
 public:
  // A connection of its own gives the forger a unique name different from the broker's, and that
  // sender name is what tells their signals apart.
  Forger() { sd_bus_open_system(&bus_); }
  ~Forger() { sd_bus_flush_close_unref(bus_); }
  void start(const std::string& path, const char* id) {
    sd_bus_emit_signal(bus_, path.c_str(), mdb_producer_interface, "Start", "s", id);
    // The flush pushes the signal out before this returns, so whatever the test has the broker
    // send next comes after it.
    sd_bus_flush(bus_);
  }
  // The bus daemon's owner-change signal, sent to one client only.
  void ownerChanged(const char* destination, const char* before, const char* after) {
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(bus_, &signal, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
    sd_bus_message_set_destination(signal, destination);
    // The three strings are the name, its old owner and its new owner; an empty new owner means
    // that nobody holds the name any more.
    sd_bus_message_append(signal, "sss", mdb_service_name, before, after);
    sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
    sd_bus_flush(bus_);
  }
  std::string uniqueName() const {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_, &name);
    // The name stays null when the bus gives none, and a std::string must not be built from a null
    // pointer.
    return name != nullptr ? name : "";
  }
  void interfacesAdded(const std::string& path) {
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(bus_, &signal, mdb_object_path, mdb_dbus_object_manager_interface, "InterfacesAdded");
    sd_bus_message_append(signal, "o", path.c_str());
    // An array argument is preceded by its element count, so the 0 appends an empty dictionary of
    // interfaces.
    sd_bus_message_append(signal, "a{sa{sv}}", 0);
    sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
    sd_bus_flush(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
};

class MdbControl : public ::testing::Test {
 protected:
  void SetUp() override {
    connection = mdb_control_connection_create(loop.loop(), ErrorLog::record, &errors);
    // A fatal failure here skips the test body, but TearDown still runs, with broker still null.
    ASSERT_NE(connection, nullptr);
    broker = mdb_control_metadata_broker_create(connection);
  }
  void TearDown() override {
    // The broker object was created from the connection, so it goes first.
    mdb_control_metadata_broker_destroy(&broker);
    mdb_control_connection_destroy(&connection);
  }

  // Returns only once the broker has replied, so tests can take the channel as registered
  // afterwards. The callback writes to a local, which is why the slot is destroyed before the
  // function ends.
  void registerChannel(const char* topic, const char* source, const char* info = "") {
    Replies replies;
    mdb_slot_t* slot = mdb_control_metadata_broker_register_channel(broker, topic, source, info, onReply, &replies);
    ASSERT_NE(slot, nullptr);
    loop.runUntil([&] { return replies.calls == 1; });
    mdb_slot_destroy(&slot);
    EXPECT_TRUE(replies.errors.empty());
  }

  // Waits for the reply without looking at its errors; the test that uses it checks the effect
  // through a monitor.
  void unregisterChannel(const char* topic, const char* source) {
    Replies replies;
    mdb_slot_t* slot = mdb_control_metadata_broker_unregister_channel(broker, topic, source, onReply, &replies);
    loop.runUntil([&] { return replies.calls == 1; });
    mdb_slot_destroy(&slot);
  }

  // Runs the loop until the ready callback has come, so that signals sent by the test afterwards
  // find the channel listening. The caller destroys the channel and keeps signals alive until
  // then.
  mdb_control_channel_t* readyChannel(const char* topic, const char* source, Signals& signals) {
    mdb_control_channel_t* channel =
        mdb_control_channel_create(connection, topic, source, onStart, onStop, onReady, &signals);
    loop.runUntil([&] { return signals.ready == 1; });
    return channel;
  }

  // Members are built in this order and destroyed in reverse, so the bus is there before the
  // broker and outlasts it, and the loop exists before SetUp creates the connection on it.
  // TearDown runs before any of them goes.
  privatebus::PrivateBus bus;
  mdbroker::LocalBroker service;
  TestLoop loop;
  ErrorLog errors;
  mdb_control_connection_t* connection = nullptr;
  mdb_control_metadata_broker_t* broker = nullptr;
};

TEST_F(MdbControl, MonitorListsRegisteredChannelsThenFollowsChanges) {
  registerChannel("com.orvane.first", "cam1");
  Registrations seen;
  mdb_control_monitor_t* monitor = mdb_control_monitor_create(connection, onRegistered, onUnregistered, &seen);
  ASSERT_NE(monitor, nullptr);
  // The first channel was registered before the monitor existed, so it can only come from the
  // initial list; the later ones come as changes.
  loop.runUntil([&] { return monitor->listed == 1; });
  EXPECT_EQ(seen.registered, (std::vector<std::string>{"com.orvane.first cam1"}));

  registerChannel("com.orvane.second", "cam/2");
  loop.runUntil([&] { return seen.registered.size() == 2; });
  EXPECT_EQ(seen.registered.back(), "com.orvane.second cam/2");
  unregisterChannel("com.orvane.first", "cam1");
  loop.runUntil([&] { return seen.unregistered.size() == 1; });
  EXPECT_EQ(seen.unregistered, (std::vector<std::string>{"com.orvane.first cam1"}));

  // A second monitor on the same connection gets the list at once.
  Registrations late;
  mdb_control_monitor_t* second = mdb_control_monitor_create(connection, onRegistered, onUnregistered, &late);
  loop.runUntil([&] { return second->listed == 1; });
  // Only the second channel is expected, because the first was unregistered before this monitor
  // was created.
  EXPECT_EQ(late.registered, (std::vector<std::string>{"com.orvane.second cam/2"}));
  mdb_control_monitor_destroy(&second);
  mdb_control_monitor_destroy(&monitor);
  EXPECT_EQ(monitor, nullptr);
  EXPECT_TRUE(errors.entries.empty());
}

// Calls the entry's callbacks directly, before the loop has run since the monitor was created.
// Changes that come ahead of the list must be swallowed, or the caller would hear of channels
// outside the list it is about to get.
TEST_F(MdbControl, MonitorForwardsNothingBeforeItsFirstList) {
  Registrations seen;
  mdb_control_monitor_t* monitor = mdb_control_monitor_create(connection, onRegistered, onUnregistered, &seen);
  // What the signal manager hands the monitor before the list came.
  monitor->entry->on_added("early", "one", monitor->entry->user_data, monitor->entry);
  monitor->entry->on_removed("early", "one", monitor->entry->user_data, monitor->entry);
  EXPECT_TRUE(seen.registered.empty());
  EXPECT_TRUE(seen.unregistered.empty());
  loop.runUntil([&] { return monitor->listed == 1; });
  mdb_control_monitor_destroy(&monitor);
}

TEST_F(MdbControl, StartAndStopReachTheChannelsHandlers) {
  registerChannel("com.orvane.scw.motion_in_area", "orvane/scw");
  Signals signals;
  mdb_control_channel_t* channel = readyChannel("com.orvane.scw.motion_in_area", "orvane/scw", signals);
  service.startChannel("com.orvane.scw.motion_in_area", "orvane/scw", "another-id");
  loop.runUntil([&] { return signals.starts.size() == 1; });
  EXPECT_EQ(signals.starts[0], "another-id");
  service.stopChannel("com.orvane.scw.motion_in_area", "orvane/scw");
  loop.runUntil([&] { return signals.stops == 1; });

  // The broker keeps speaking after dropping and retaking its name.
  service.releaseName();
  service.requestName();
  service.startChannel("com.orvane.scw.motion_in_area", "orvane/scw", "after-retake");
  // The start from before is still recorded, so the new one makes the count 2.
  loop.runUntil([&] { return signals.starts.size() == 2; });
  EXPECT_EQ(signals.starts[1], "after-retake");
  mdb_control_channel_destroy(&channel);
  EXPECT_TRUE(errors.entries.empty());
}

// A Start and two InterfacesAdded signals come from a client that does not own the broker's name.
// None may reach a callback, and none may be reported as an error either.
TEST_F(MdbControl, ForgedSignalsFromAnotherClientAreIgnored) {
  registerChannel("t", "s");
  Signals signals;
  mdb_control_channel_t* channel = readyChannel("t", "s", signals);
  Registrations seen;
  mdb_control_monitor_t* monitor = mdb_control_monitor_create(connection, onRegistered, onUnregistered, &seen);
  loop.runUntil([&] { return monitor->listed == 1; });
  // The list holds "t s" alone, so the next entry to appear fills the second place.
  ASSERT_EQ(seen.registered.size(), 1u);

  Forger forger;
  char* path = mdb_control_dbus_object_path_create("t", "s");
  forger.start(path, "forged-id");
  forger.interfacesAdded("/com/orvane/MetadataBroker1/Producers/forged/Channels/x");
  forger.interfacesAdded("/not/a/channel");
  free(path);
  // The broker's own signals, sent after the forged ones, are the first to arrive.
  service.startChannel("t", "s", "real-id");
  registerChannel("real", "y");
  loop.runUntil([&] { return signals.starts.size() == 1 && seen.registered.size() == 2; });
  // The forged Start was sent first, so if it were let through it would stand at the front of this
  // list.
  EXPECT_EQ(signals.starts, (std::vector<std::string>{"real-id"}));
  // A forged registration that got through would have taken the second place as "forged x" before
  // the real one came.
  EXPECT_EQ(seen.registered.back(), "real y");
  EXPECT_TRUE(errors.entries.empty());
  mdb_control_monitor_destroy(&monitor);
  mdb_control_channel_destroy(&channel);
}

// Forges the signal by which a client learns who owns the broker's name, then a Start that would
// pass if the forgery were believed.
TEST_F(MdbControl, OwnerChangesAreTakenFromTheBusDaemonOnly) {
  registerChannel("t", "s");
  Signals signals;
  mdb_control_channel_t* channel = readyChannel("t", "s", signals);
  loop.runUntil([&] { return connection->broker_owner != nullptr; });
  // Copied into a string, so the comparison below does not depend on a pointer that the connection
  // may replace.
  const std::string owner = connection->broker_owner;
  const char* self = nullptr;
  // The forged signal is addressed to this unique name, so only the connection under test receives
  // it.
  ASSERT_GE(sd_bus_get_unique_name(connection->bus, &self), 0);
  char* path = mdb_control_dbus_object_path_create("t", "s");
  Forger forger;
  struct Case {
    const char* name;
    std::string forgedOwner;  // what the forged signal names as the new owner
  };
  // A believed signal would make the forger the owner in the first case, and in the second leave
  // no owner to compare a sender with.
  const Case cases[] = {{"the forger names itself", forger.uniqueName()}, {"nobody owns the name", ""}};
  // Recorded starts pile up over the cases: the first waits for a count of 1, the second for 2.
  size_t starts = 0;
  for (const auto& c : cases) {
    forger.ownerChanged(self, owner.c_str(), c.forgedOwner.c_str());
    forger.start(path, "forged-id");
    // Sent after the forged ones: once it is here, they were handled.
    service.startChannel("t", "s", "real-id");
    loop.runUntil([&] { return signals.starts.size() == starts + 1; });
    ++starts;
    EXPECT_EQ(signals.starts.back(), "real-id") << c.name;
    // Stops the test on null, since the next line compares the pointer's text with a string.
    ASSERT_NE(connection->broker_owner, nullptr) << c.name;
    EXPECT_EQ(connection->broker_owner, owner) << c.name;
  }
  free(path);
  EXPECT_TRUE(errors.entries.empty());
  mdb_control_channel_destroy(&channel);
}

TEST_F(MdbControl, ConsumerCallsReachTheChannelObject) {
  registerChannel("com.orvane.topic", "src", "{\"typed\":{},\"application\":{}}");
  Signals signals;
  mdb_control_channel_t* channel = readyChannel("com.orvane.topic", "src", signals);
  mdb_control_subscriber_t* subscriber = mdb_control_subscriber_create(connection, "com.orvane.topic", "src");
  Replies replies;
  ASSERT_EQ(mdb_control_subscriber_get_data_channel_id(subscriber, onStringReply, &replies), 1);
  ASSERT_EQ(mdb_control_subscriber_get_info(subscriber, onStringReply, &replies), 1);
  ASSERT_EQ(mdb_control_subscriber_subscribe(subscriber, onReply, &replies), 1);
  // Three replies are due, one for each call, and the subscription also makes the broker send
  // Start to the channel.
  loop.runUntil([&] { return replies.calls == 3 && signals.starts.size() == 1; });
  // Two values for three calls, because the subscribe reply goes to onReply, which stores none.
  // The checks below take the id as the first value and the info as the second, in the order of
  // the calls.
  ASSERT_EQ(replies.values.size(), 2u);
  EXPECT_FALSE(replies.values[0].empty());
  EXPECT_EQ(signals.starts[0], replies.values[0]);  // Start carries the data channel id
  EXPECT_EQ(replies.values[1], "{\"typed\":{},\"application\":{}}");
  ASSERT_EQ(mdb_control_subscriber_unsubscribe(subscriber, onReply, &replies), 1);
  loop.runUntil([&] { return signals.stops == 1; });
  EXPECT_TRUE(replies.errors.empty());
  mdb_control_subscriber_destroy(&subscriber);
  mdb_control_channel_destroy(&channel);
  EXPECT_TRUE(errors.entries.empty());
}

TEST_F(MdbControl, BrokerErrorsReachTheCallersCallback) {
  service.failNext("RegisterProducerChannel", "com.orvane.Error.Refused");
  Replies replies;
  mdb_slot_t* slot = mdb_control_metadata_broker_register_channel(broker, "t", "s", nullptr, onReply, &replies);
  loop.runUntil([&] { return replies.calls == 1; });
  mdb_slot_destroy(&slot);
  // The text is the code, the prefix for this operation and the broker's own message, joined.
  EXPECT_EQ(replies.errors, (std::vector<std::string>{"-2 Failed registering channel: failure asked for by the test"}));

  mdb_control_subscriber_t* subscriber = mdb_control_subscriber_create(connection, "missing", "channel");
  Replies missing;
  ASSERT_EQ(mdb_control_subscriber_get_data_channel_id(subscriber, onStringReply, &missing), 1);
  loop.runUntil([&] { return missing.calls == 1; });
  ASSERT_EQ(missing.errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(missing.errors[0].rfind("-2 Failed to get data channel id: ", 0), 0u) << missing.errors[0];
  // A failed call still hands the callback an empty string and not null, which onStringReply
  // relies on.
  EXPECT_EQ(missing.values, (std::vector<std::string>{""}));
  mdb_control_subscriber_destroy(&subscriber);
}

// Shows that the test broker can keep a call unanswered and that the reply reaches the caller once
// the hold is lifted.
TEST_F(MdbControl, AHeldCallIsAnsweredOnlyWhenReleased) {
  service.holdCalls("RegisterProducerChannel", true);
  Replies replies;
  mdb_slot_t* slot = mdb_control_metadata_broker_register_channel(broker, "held", "s", nullptr, onReply, &replies);
  ASSERT_NE(slot, nullptr);
  sd_bus_flush(connection->bus);  // out of our connection, on this (the loop's) thread
  // The call reached the broker (it is logged) but has no answer yet.
  EXPECT_EQ(service.callLog(), (std::vector<std::string>{"RegisterProducerChannel held s"}));
  EXPECT_EQ(replies.calls, 0);
  service.holdCalls("RegisterProducerChannel", false);
  loop.runUntil([&] { return replies.calls == 1; });
  EXPECT_TRUE(replies.errors.empty());
  mdb_slot_destroy(&slot);
}

// Lets a callback reach the subscriber it belongs to, so that it can destroy it.
struct Owner {
  mdb_control_subscriber_t* subscriber;
  int calls = 0;
};

void destroyOwner(void* data, const mdb_error_t*) {
  auto* owner = static_cast<Owner*>(data);
  ++owner->calls;
  // Destroying also nulls the pointer, which is what the test's loop waits for.
  mdb_control_subscriber_destroy(&owner->subscriber);
}

// Two calls are pending when the first reply destroys their subscriber. The pending second one
// must be dropped without touching the freed subscriber or calling back, so the count stays at 1.
TEST_F(MdbControl, ASubscriberMayBeDestroyedFromItsOwnReply) {
  registerChannel("t", "s");
  Owner owner{mdb_control_subscriber_create(connection, "t", "s")};
  ASSERT_EQ(mdb_control_subscriber_subscribe(owner.subscriber, destroyOwner, &owner), 1);
  ASSERT_EQ(mdb_control_subscriber_unsubscribe(owner.subscriber, destroyOwner, &owner), 1);
  loop.runUntil([&] { return owner.subscriber == nullptr; });
  EXPECT_EQ(owner.calls, 1);  // the second call went with its subscriber
}

TEST_F(MdbControl, TheThousandAndFirstPendingCallIsRefused) {
  registerChannel("t", "s");
  mdb_control_subscriber_t* subscriber = mdb_control_subscriber_create(connection, "t", "s");
  Replies replies;
  // The loop does not run between the calls, so no reply is handled and all 1000 stay pending.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mdb_control_subscriber_subscribe(subscriber, onReply, &replies), 1) << i;
  EXPECT_EQ(mdb_control_subscriber_subscribe(subscriber, onReply, &replies), 0);
  // The terminating unsubscribe counts against the same limit and is refused as well.
  EXPECT_EQ(mdb_control_subscriber_unsubscribe_to_terminate(subscriber), 0);
  // Exactly 1000 replies are awaited, as a refused call reports by its return value and gets no
  // callback.
  loop.runUntil([&] { return replies.calls == 1000; });
  // Every call went out: the broker answered it, or the bus daemon refused
  // it for too many pending replies; the refused 1001st is neither.
  int subscribes = 0;
  // Counts log lines that begin with the method name; the space keeps out longer names with the
  // same start.
  for (const auto& line : service.callLog()) subscribes += line.rfind("Subscribe ", 0) == 0 ? 1 : 0;
  for (const auto& error : replies.errors) EXPECT_NE(error.find("pending replies"), std::string::npos) << error;
  // If the bus daemon refused 100 of them, for example, the broker's log would show 900 and the
  // sum would still be 1000.
  EXPECT_EQ(subscribes + static_cast<int>(replies.errors.size()), 1000);
  // Room again once answered.
  EXPECT_EQ(mdb_control_subscriber_unsubscribe_to_terminate(subscriber), 1);
  mdb_control_subscriber_destroy(&subscriber);
}

TEST_F(MdbControl, SignalManagerEntryAddedLateIsReadyAtOnce) {
  mdb_control_channel_registration_signal_manager_dbus_t* manager = connection->signal_manager;
  // Both signal matches must be in place first, as that is the state a late entry meets.
  loop.runUntil([&] { return manager->added_installed && manager->removed_installed; });
  int ready = 0;
  mdb_control_registration_entry_t* entry = mdb_control_channel_registration_signal_manager_dbus_add_slot(
      manager, nullptr, nullptr, [](void* count) { ++*static_cast<int*>(count); }, &ready);
  // Checked without running the loop again, so the ready callback has to come from within the add
  // call itself.
  EXPECT_EQ(ready, 1);
  mdb_control_channel_registration_signal_manager_dbus_remove_slot(manager, entry);
}

TEST(MdbSlots, ContainerHoldsAThousandAndLogsStrayErasures) {
  mdb_slot_container_t* container = mdb_slot_container_create();
  int destroyed = 0;
  // Runs as each slot's destroy callback, so destroyed counts the slots that are really gone.
  const auto count = [](void* n) { ++*static_cast<int*>(n); };
  std::vector<mdb_slot_t*> slots;
  for (int i = 0; i < 1000; ++i) {
    slots.push_back(mdb_slot_container_insert(container, mdb_slot_create(nullptr, &destroyed, count)));
    ASSERT_NE(slots.back(), nullptr);
  }
  mdb_slot_t* extra = mdb_slot_create(nullptr, &destroyed, count);
  // A full container returns null and does not take the slot over, so the caller still has to
  // destroy it.
  EXPECT_EQ(mdb_slot_container_insert(container, extra), nullptr);
  mdb_slot_destroy(&extra);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(mdb_slot_container_find(container, slots[500]), slots[500]);
  // Destroying a held slot also takes it out of its container, so the clear below does not meet it
  // again.
  mdb_slot_destroy(&slots[500]);  // through its container
  EXPECT_EQ(destroyed, 2);
  mdb_slot_container_ref(container);
  mdb_slot_container_t* reference = container;
  // Gives back the extra reference only: the caller's pointer becomes null while the container
  // lives on through the first one.
  mdb_slot_container_unref(&reference);  // still held
  EXPECT_EQ(reference, nullptr);
  mdb_slot_container_clear(container);
  // The refused slot and number 500 make 2, and clearing the remaining 999 brings it to 1001.
  EXPECT_EQ(destroyed, 1001);
  mdb_slot_container_unref(&container);
}

TEST(MdbSlots, ErasingASlotTheContainerDoesNotHoldIsLogged) {
  ovk::log::CaptureForTest log;
  mdb_slot_container_t* container = mdb_slot_container_create();
  mdb_slot_t* stray = mdb_slot_create(nullptr, nullptr, nullptr);
  // The slot is left alone apart from the warning, so the test still owns it and destroys it
  // below.
  mdb_slot_container_erase(container, stray);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, "Erased slot not in array\n"}}));
  mdb_slot_destroy(&stray);
  mdb_slot_container_destroy(&container);
  EXPECT_EQ(container, nullptr);
}

}  // namespace
