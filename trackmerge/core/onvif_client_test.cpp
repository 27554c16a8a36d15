/*
 * Drives the ONVIF client between two controllable sides: the datapush test functions, which open
 * streams, fail writes and report errors, and a running Channel, where a recording receiver notes
 * start and stop requests. A test acts on one side and compares what comes out at the other,
 * together with the captured log. Since the requests travel over the bus, a test sends a fence
 * message after its action and reads the record up to that fence, which also shows when nothing
 * was sent. Channel must run before a client opens streams, and the client is destroyed before
 * Channel stops.
 */
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovk/sys/Log.h"
#include "platform/datapush/datapush_control.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/OnvifClient.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<ovk::log::Line>;

// Bounds the wait in untilFence. A passing run wakes as soon as the fence is recorded, so the 20
// seconds are spent only when it does not arrive.
constexpr auto kHangGuard = 20s;

// Carries no data; its type alone is the mark that the receiver looks for.
class FenceMessage : public Message {};

// Stands for the receiver the client starts and stops: records its starts
// and stops, "start 1" and "stop 1".
class Producer : public MessageReceiver {
 public:
  void onStart(int channel) override { record("start " + std::to_string(channel)); }
  void onStop(int channel) override { record("stop " + std::to_string(channel)); }
  void receive(const std::shared_ptr<Message>& message) override {
    // Other message types leave no entry, so the record holds just starts, stops and fences.
    if (dynamic_cast<const FenceMessage*>(message.get())) record("fence");
  }
  // What happened before a fence sent now, the fence left out.
  std::vector<std::string> untilFence() {
    // Relies on the bus keeping its order: requests sent before the fence are recorded before it.
    Channel::sendMessage(std::make_shared<FenceMessage>());
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested under the lock before sleeping, so a fence recorded before the wait
    // began is not missed.
    changed.wait_for(lock, kHangGuard, [&] { return !events.empty() && events.back() == "fence"; });
    // Drops the closing fence: {"start 1", "fence"} gives {"start 1"}. After a timeout the record
    // may be empty, and stepping back from its end would be undefined, hence the 0.
    std::vector<std::string> out(events.begin(), events.end() - (events.empty() ? 0 : 1));
    // Each call therefore reports only what happened since the call before it.
    events.clear();
    return out;
  }

 private:
  // The lock lets the callbacks run on another thread than the test waiting in untilFence.
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

class OnvifClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The datapush state is global and would otherwise carry streams and registrations over from
    // the test before.
    datapush::resetForTest();
    Channel::start(100, OverflowPolicy::DropNewMessage);
    Channel::registerReceiver(producer);
  }
  void TearDown() override {
    // The client goes first, so that whatever its destruction sends still finds a running bus.
    client.reset();
    Channel::stop();
    // A refusal set by a test must not reach the next one, even if the test ended early.
    datapush::refuseRegistrationsForTest(std::nullopt);
  }

  std::unique_ptr<OnvifClient> makeClient(bool sendTopNAlternatives = false) {
    // The client gets the receiver as a type, which is how its starts and stops find the fixture's
    // producer. The callback turns its flag into text, so the recorded sample frame reveals the
    // flag: true gives "sample with".
    return std::make_unique<OnvifClient>("trackmerge", "Fused metadata", std::vector<int>{1, 2},
                                         sendTopNAlternatives, typeid(Producer), [](bool flag) {
                                           return std::string("sample ") + (flag ? "with" : "without");
                                         });
  }
  std::unique_ptr<OnvifClient> registered() {
    auto made = makeClient();
    EXPECT_TRUE(made->registerConnection());
    // Drops the line logged by the registration, so tests compare only the lines they cause
    // themselves.
    log.clear();
    return made;
  }
  // Returns a copy of the record as it is now, so call it again after each action. An unknown id
  // gives nullopt, which callers here do not check: they pass ids from openStreamForTest.
  static std::optional<datapush::StreamRecord> stream(int id) {
    for (const auto& record : datapush::streamsForTest()) {
      if (record.id == id) return record;
    }
    return std::nullopt;
  }

  ovk::log::CaptureForTest log;
  std::shared_ptr<Producer> producer = std::make_shared<Producer>();
  std::unique_ptr<OnvifClient> client;
};

TEST_F(OnvifClientTest, RegistersOnceWithItsChannelsAndSampleFrame) {
  client = makeClient(true);
  EXPECT_TRUE(client->registerConnection());
  // The second call is refused with a warning and must add no registration, which the size check
  // below confirms.
  EXPECT_FALSE(client->registerConnection());
  EXPECT_EQ(log.lines(), (Lines{{LOG_INFO, "Registered connection trackmerge with metadata-service\n"},
                                {LOG_WARNING, "The OnvifClient trackmerge is already registered.\n"}}));
  const auto registrations = datapush::registrationsForTest();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].name, "trackmerge");
  EXPECT_EQ(registrations[0].description, "Fused metadata");
  EXPECT_EQ(registrations[0].channels, (std::vector<int>{1, 2}));
  EXPECT_EQ(registrations[0].sampleFrame, "sample with");

  // Unregistered, it may register again; destroyed, it lets go of the connection.
  client->unregisterConnection();
  EXPECT_EQ(datapush::activeConnectionsForTest(), 0);
  EXPECT_TRUE(client->registerConnection());
  client.reset();
  EXPECT_EQ(datapush::activeConnectionsForTest(), 0);
}

TEST_F(OnvifClientTest, ARefusedRegistrationLeavesNoConnection) {
  // Both forms of refusal must end alike: one warning and no active connection.
  for (bool halfMade : {false, true}) {
    SCOPED_TRACE(halfMade);
    log.clear();
    datapush::refuseRegistrationsForTest(datapush::Refusal{METAPROD_ERROR_REFUSED, "No service", halfMade});
    client = makeClient();
    EXPECT_FALSE(client->registerConnection());
    EXPECT_EQ(log.lines(),
              (Lines{{LOG_WARNING, "Error during registration of trackmerge. Error from libdatapush: No service\n"}}));
    EXPECT_EQ(datapush::activeConnectionsForTest(), 0);
    // Not taken for registered: once the service accepts, it registers.
    datapush::refuseRegistrationsForTest(std::nullopt);
    EXPECT_TRUE(client->registerConnection());
    // The connection count is global, so this client must be gone before the next round expects 0.
    client.reset();
  }
}

TEST_F(OnvifClientTest, OnlyStreamsOfAnOfferedChannelAreKept) {
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    bool kept;
    Lines lines;
  };
  // Text that is no integer logs its own error first and then this line, hence refused[0] in the
  // last two cases.
  const Lines refused = {{LOG_INFO, "New ONVIF stream connection failed\n"}};
  const std::vector<Case> cases = {
      {"offered channel", std::string("2"), true, {}},
      {"channel not offered", std::string("3"), false, refused},
      {"no channel option", std::nullopt, false, refused},
      {"not a number",
       std::string("x"),
       false,
       {{LOG_ERR, "Recived channel number, x, is not an integer.\n"}, refused[0]}},
      {"number with trailing text",
       std::string("1x"),
       false,
       {{LOG_ERR, "Recived channel number, 1x, is not an integer.\n"}, refused[0]}},
  };
  client = registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const int id = datapush::openStreamForTest(c.channel);
    // A refused stream still gets an id and a record, marked closed, so a negative id would leave
    // nothing to look up below.
    ASSERT_GE(id, 0);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(stream(id)->closed, !c.kept);
    EXPECT_EQ(producer->untilFence(), c.kept ? std::vector<std::string>{"start 2"} : std::vector<std::string>{});
  }
}

TEST_F(OnvifClientTest, WritesReachEveryStreamOfTheChannelUntilTheLastOneFails) {
  client = registered();
  const int first = datapush::openStreamForTest(std::string("1"));
  EXPECT_EQ(producer->untilFence(), std::vector<std::string>{"start 1"});
  const int second = datapush::openStreamForTest(std::string("1"));
  const int other = datapush::openStreamForTest(std::string("2"));
  // Only "start 2" appears: the second stream on channel 1 asks for no second start, as the
  // channel was already running.
  EXPECT_EQ(producer->untilFence(), (std::vector<std::string>{"start 2"}));

  client->write(1, "{\"a\":1}");
  // Channel 3 has no stream, so this text must turn up nowhere.
  client->write(3, "{\"nobody\":1}");
  EXPECT_EQ(stream(first)->writes, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(stream(second)->writes, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_TRUE(stream(other)->writes.empty());

  // A reader gone is no error worth a line; the channel keeps its other stream.
  datapush::failWritesForTest(first, METAPROD_ERROR_STREAM_CLOSED, "Stream closed");
  // The failure on the first stream must not keep "b" from the second.
  client->write(1, "b");
  EXPECT_TRUE(stream(first)->closed);
  EXPECT_EQ(stream(second)->writes, (std::vector<std::string>{"{\"a\":1}", "b"}));
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_EQ(producer->untilFence(), std::vector<std::string>{});

  datapush::failWritesForTest(second, METAPROD_ERROR_IO, "Broken pipe");
  // This was the channel's last stream, so its failure brings the stop request, and the later
  // write of "d" brings no second one.
  client->write(1, "c");
  EXPECT_TRUE(stream(second)->closed);
  EXPECT_EQ(log.lines(), (Lines{{LOG_INFO, "Could not write data to stream. Reason: Broken pipe, code: 3. \n"}}));
  EXPECT_EQ(producer->untilFence(), std::vector<std::string>{"stop 1"});
  client->write(1, "d");
  EXPECT_EQ(producer->untilFence(), std::vector<std::string>{});

  // Destroyed, the client closes the streams it still holds.
  EXPECT_FALSE(stream(other)->closed);
  client.reset();
  EXPECT_TRUE(stream(other)->closed);
}

TEST_F(OnvifClientTest, LibraryErrorsWithAMessageAreLogged) {
  client = registered();
  datapush::reportErrorForTest(std::string("Service restarted"), true);
  datapush::reportErrorForTest(std::string("Slow reader"), false);
  // An error without text leaves no line, even though it is critical.
  datapush::reportErrorForTest(std::nullopt, true);
  EXPECT_EQ(log.lines(), (Lines{{LOG_WARNING, "Error: Service restarted on client: trackmerge, critical: yes\n"},
                                {LOG_WARNING, "Error: Slow reader on client: trackmerge, critical: no\n"}}));
}

}  // namespace

}  // namespace trackmerge
