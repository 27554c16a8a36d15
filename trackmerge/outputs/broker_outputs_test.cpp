// The broker outputs against a real redis and the broker stand-in: what each
// channel announces, what a consumer logged in as its own redis user reads,
// start and stop on the daemon's bus, and the failures that stop the daemon.
#include "trackmerge/outputs/BrokerOutputs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/Log.h"
#include "ovk/sys/MainLoop.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/ErrorStop.h"
#include "trackmerge/kse/Kse.h"
#include "trackmerge/outputs/SampleFrames.h"
#include "trackmerge/outputs/SceneDescription.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/KseFrame.h"
#include "trackmerge/tracking/Snapshots.h"
#include "trackmerge/tracking/testing/SceneInputs.h"

namespace trackmerge {

namespace {

using nlohmann::json;

// These strings are compared letter by letter: the fixture builds the broker's call text and the
// redis channel name from them, so a topic changed in an output must be changed here as well.
const char* const kSceneTopic = "analytics_scene_description";
const char* const kKseTopic = "com.orvane.analytics_scene_description.v0.beta";
const char* const kTrackTopic = "com.orvane.consolidated_track.v1.beta";
const char* const kObjectTopic = "com.orvane.analytics_object_description.v1.beta";

// The daemon's stop: SIGTERM here only sets a flag.
std::atomic<bool> terminated{false};
ovk::SignalWakeup terminatedWakeup;

// The flag is set before the wakeup is notified, so a test woken in waitFor finds terminated
// already true. The work stays this small because it runs in a signal handler.
void onTerminate(int) {
  terminated = true;
  terminatedWakeup.notify();
}

class Probe : public Message {};

// Stands in for the stages an output asks to start; notes the probes that
// show how far the bus has got.
class Requested : public MessageReceiver {
 public:
  // The bus is told the type given here instead of Requested's own, which lets one class stand in
  // for SnapshotAdapter in one test and for SelectedMetadataAdapter in another.
  explicit Requested(ReceiverType type) : type_(type) {}
  ReceiverType getReceiverType() const override { return type_; }
  void onStart(int channel) override { note("start " + std::to_string(channel)); }
  void onStop(int channel) override { note("stop " + std::to_string(channel)); }
  void receive(const std::shared_ptr<Message>& message) override {
    if (std::dynamic_pointer_cast<Probe>(message)) note("probe");
  }
  // Looks at the newest event alone. An event that another has already followed is missed and ends
  // in the exception after 30 seconds, so a test must wait for one event before it causes the
  // next. An event that is still the newest returns at once, even if it was noted long before the
  // call.
  void waitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty() && events_.back() == event; })) {
      throw std::runtime_error("no " + event);
    }
  }
  // Returns a copy made under the lock, since the bus may still be adding events while the test
  // compares them.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  ReceiverType type_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;  // guarded by mutex_
};

// An output whose own starts and stops can be awaited. Its broker channel
// hears the broker's start before the output asks the bus to start it, and
// publishes from then on.
template <typename Output>
class Observed : public Output {
 public:
  using Output::Output;
  // The output's own handling runs to its end before the start is counted, so a test that
  // waitForStart has released can rely on that handling being done. Counting first would let the
  // test publish too early.
  void onStart(int channel) override {
    Output::onStart(channel);
    note(starts_);
  }
  void onStop(int channel) override {
    Output::onStop(channel);
    note(stops_);
  }
  // The counts only grow, so a start that came before the call is found too, and a second start
  // cannot be told from the first.
  void waitForStart() { waitFor(starts_, "no start"); }
  void waitForStop() { waitFor(stops_, "no stop"); }

 private:
  void note(int& count) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count;
    changed_.notify_all();
  }
  // The count comes in by reference because the predicate must read the member again, under the
  // mutex, each time it is woken. A copy would keep the value from the time of the call and the
  // wait would run into its 30 seconds.
  void waitFor(const int& count, const char* failure) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count > 0; })) {
      throw std::runtime_error(failure);
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;  // guarded by mutex_
  int stops_ = 0;   // guarded by mutex_
};

// The KSE text without its times, which are converted from the steady
// clock when written.
json withoutTimes(json frame) {
  // Access through at throws when frame or observations is missing, so a text of another shape
  // fails the test. Erasing a timestamp that is absent does nothing.
  frame.at("frame").erase("timestamp");
  for (auto& observation : frame.at("frame").at("observations")) observation.erase("timestamp");
  return frame;
}

// Eight bytes in the host's byte order that stand before the JSON text of each message. Scenes
// count in microseconds and tracks in nanoseconds: a scene at 1500000 arrives as 1 and 500000000,
// a tracks message at 2500000000 as 2 and 500000000.
struct Header {
  int32_t seconds;
  int32_t nanoseconds;
};

// The bytes are copied out because a string's data need not be aligned for a Header.
Header headerOf(const std::string& message) {
  Header header{};
  EXPECT_GE(message.size(), sizeof header);
  std::memcpy(&header, message.data(), sizeof header);
  return header;
}

// Leaves the end time and the other optional parts unset, and fixes the start time, so that the
// same id gives the same JSON on the publishing and the expecting side.
kse::ConsolidatedTrack track(const std::string& id) {
  kse::ConsolidatedTrack t;
  t.id = id;
  t.start_time = "2026-12-14T10:00:00.000000Z";
  t.duration = 1.5;
  return t;
}

class BrokerOutputs : public ::testing::Test {
 protected:
  // The wakeup has to exist before the handler that notifies it is installed. Without the handler,
  // the SIGTERM of the first expected failure would end the whole test program.
  static void SetUpTestSuite() {
    terminatedWakeup.create();
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
  }

  // The flag belongs to the process, so a stop raised by an earlier test would otherwise be seen
  // here. Credentials, detector file and the redis user viewer are put in place before a test
  // builds its first output, which needs the first two while it starts.
  void SetUp() override {
    terminated = false;
    mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
    root.writeFile("/sim/detector.json", scene_inputs::kHumanAndCarDetector);
    redis.addConsumer("viewer", "viewer-password");
    Channel::start(100, OverflowPolicy::ClearQueue);
  }
  // Runs when the test's own variables are gone but the fixture's members still exist, so the bus
  // has stopped before redis and the broker are taken down.
  void TearDown() override { Channel::stop(); }

  // The channel's announcement, once the broker has it.
  json info(const std::string& topic) {
    // The 1 is the channel number as the broker's log writes it. Asking for GetInfo before this
    // call has been logged would ask about a channel the broker does not know yet.
    if (!broker.waitForCall("RegisterProducerChannel " + topic + " 1")) {
      throw std::runtime_error(topic + " was not registered");
    }
    return json::parse(broker.consumerCall(topic, "1", "GetInfo"));
  }

  std::unique_ptr<mdbroker::RedisListener> listen(const std::string& topic) {
    // Called for its wait alone: the data channel's id can be asked for once the channel is
    // registered. Tests open their listener before the output publishes, so that the first message
    // is not missed.
    info(topic);
    const std::string id = broker.consumerCall(topic, "1", "GetDataChannelId");
    return std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password",
                                                     "orvane_metadata:v1:" + topic + ":" + id);
  }

  // Subscribes as a consumer and waits until the output asked its stage to
  // start: from then on the channel sends.
  void subscribe(const std::string& topic, Requested& stage, const std::shared_ptr<MessageReceiver>& output) {
    // The output joins the bus before the consumer subscribes, since the subscription is what sets
    // off its start. The wait holds for the first output of a stage only: with a second one, start
    // 1 is already the newest event and would be found at once. Tests wait for that one through
    // Observed.
    Channel::registerReceiver(output);
    broker.consumerCall(topic, "1", "Subscribe");
    stage.waitFor("start 1");
  }

  // The order of the members matters: redis is built with the root's path, so root comes first
  // and, as members are destroyed in reverse, its directory outlives the redis that uses it.
  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis{root.path(), {{"root", "root-password"}}};
  privatebus::PrivateBus bus;
  mdbroker::LocalBroker broker;
  ovk::log::CaptureForTest log;
};

TEST_F(BrokerOutputs, EachTopicAnnouncesItsChannelWithItsApplicationData) {
  // Of the two outputs with a sample of cars and humans, the scene description is built with true
  // and must show an Image under Appearance, while KSE is built with false and must show none.
  auto vlt = std::make_shared<FusedOutputAdapterVLT>(std::vector<int>{1}, true, false);
  auto kse = std::make_shared<FusedOutputAdapterKSE>(std::vector<int>{1}, false, false);
  auto tracks = std::make_shared<SelectedMetadataBrokerOutputAdapter>(std::vector<int>{1});
  auto objects = std::make_shared<SelectedMetadataRtspBrokerOutputAdapter>(std::vector<int>{1});
  struct Case {
    const char* topic;
    const char* niceName;  // nullptr: no application data
    const char* sample;    // "image", "plain" or "empty"
  } cases[] = {
      {kSceneTopic, "Analytics Scene Description", "image"},
      {kKseTopic, "Analytics Scene Description KSE Beta", "plain"},
      {kTrackTopic, nullptr, nullptr},
      {kObjectTopic, "Analytics Object Description", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const json application = info(c.topic).at("application");
    if (c.niceName == nullptr) {
      // A topic without application data still has the application member, as an empty object, so
      // the at above does not throw for it.
      EXPECT_EQ(application, json::object());
      continue;
    }
    ASSERT_EQ(application.size(), 2u) << application.dump();
    EXPECT_EQ(application.at("niceName"), c.niceName);
    // The sample frame is JSON text held inside a JSON string, so it needs a parse of its own
    // after that of the announcement.
    json sample = json::parse(application.at("sampleFrame").get<std::string>());
    if (std::string(c.sample) == "empty") {
      sample.erase("UtcTime");  // the steady instant's UTC text depends on when it was built
      EXPECT_EQ(sample, json::parse(R"({"Object": [], "TimestampMono": "893044411"})"));
      continue;
    }
    // The two objects follow from the detector file that SetUp wrote, which names these two
    // classes.
    ASSERT_EQ(sample.at("Object").size(), 2u);  // car and human
    for (const json& object : sample.at("Object")) {
      EXPECT_EQ(object.at("Appearance").contains("Image"), std::string(c.sample) == "image");
    }
  }
  const auto calls = broker.callLog();
  // Finding each topic above proves at least one registration per output; the count of four proves
  // that no output registered a second time or under a further topic.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.rfind("RegisterProducerChannel ", 0) == 0; }),
            4);
  EXPECT_FALSE(terminated);
}

TEST_F(BrokerOutputs, AConsumerStartsTheChainAndReadsEachSceneAtItsTime) {
  // Registered before the outputs, so that the first request to start the snapshots finds a
  // receiver.
  auto snapshots = std::make_shared<Requested>(typeid(SnapshotAdapter));
  Channel::registerReceiver(snapshots);
  auto vlt = std::make_shared<Observed<FusedOutputAdapterVLT>>(std::vector<int>{1}, false, false);
  auto kse = std::make_shared<Observed<FusedOutputAdapterKSE>>(std::vector<int>{1}, false, false);
  auto sceneListener = listen(kSceneTopic);
  auto kseListener = listen(kKseTopic);
  // Its time would arrive as 1 and 0. The first message read below must show 1 and 500000000, so
  // an early scene that got through would be noticed.
  FusedScene early;
  early.channel = 1;
  early.timestamp = 1000000;
  // No consumer yet: handed to the client, which drops it without an error.
  vlt->receive(std::make_shared<SnapshotFusedSceneMessage>(early));
  subscribe(kSceneTopic, *snapshots, vlt);
  Channel::registerReceiver(kse);
  // Goes without subscribe(), because the snapshot stage already has start 1 as its newest event
  // from the scene description's consumer and cannot show when the KSE output is ready.
  broker.consumerCall(kKseTopic, "1", "Subscribe");
  kse->waitForStart();

  FusedScene scene;
  scene.channel = 1;
  scene.timestamp = 1500000;
  FusedSceneObject person;
  person.id = 7;
  person.isCurrent = true;
  person.shape = ovk::Geometry::Polygon(-0.5f, 0.5f, -0.5f, 0.5f);
  person.classes = {{"human", 90.0f}};
  scene.objects.push_back(person);
  // Only scenes with snapshots are published.
  vlt->receive(std::make_shared<FusedSceneMessage>(scene));
  vlt->receive(std::make_shared<SnapshotFusedSceneMessage>(scene));

  const std::string message = sceneListener->next();
  const Header header = headerOf(message);
  EXPECT_EQ(header.seconds, 1);
  EXPECT_EQ(header.nanoseconds, 500000000);
  json published = json::parse(message.substr(sizeof header));
  // The expected text comes from the conversion function itself, so the comparison checks that the
  // scene reaches the consumer unchanged, not how the JSON is laid out.
  json expected = json::parse(toScenedescriptionJson(scene, false));
  EXPECT_TRUE(published.at("UtcTime").is_string());
  published.erase("UtcTime");  // converted from the steady clock when written
  expected.erase("UtcTime");
  EXPECT_EQ(published, expected);

  // One microsecond past two seconds must arrive as 2 and 1000, which shows that the smallest step
  // of the scene's time survives the split into seconds and nanoseconds.
  scene.timestamp = 2000001;
  kse->receive(std::make_shared<SnapshotFusedSceneMessage>(scene));
  const std::string kseMessage = kseListener->next();
  EXPECT_EQ(headerOf(kseMessage).seconds, 2);
  EXPECT_EQ(headerOf(kseMessage).nanoseconds, 1000);
  EXPECT_EQ(withoutTimes(json::parse(kseMessage.substr(sizeof(Header)))),
            withoutTimes(json::parse(toKseJson(scene, false))));

  // The scene description's last consumer leaves: the KSE output still
  // holds the snapshots.
  broker.consumerCall(kSceneTopic, "1", "Unsubscribe");
  vlt->waitForStop();
  // Sent once the output has handled its stop, so it queues behind whatever that stop asked of the
  // bus. Had the stop reached the snapshots, stop 1 would stand before the probe in the events.
  Channel::sendMessage(std::make_shared<Probe>());
  snapshots->waitFor("probe");
  broker.consumerCall(kKseTopic, "1", "Unsubscribe");
  snapshots->waitFor("stop 1");
  // Two outputs asked for the snapshots, yet one start is listed, and the single stop comes after
  // the last of them has lost its consumer.
  EXPECT_EQ(snapshots->events(), (std::vector<std::string>{"start 1", "probe", "stop 1"}));
  EXPECT_FALSE(terminated);
}

TEST_F(BrokerOutputs, TracksGoOutOnePerTrackActiveFirstAndCompletedOnesAsBatches) {
  auto consolidation = std::make_shared<Requested>(typeid(SelectedMetadataAdapter));
  Channel::registerReceiver(consolidation);
  auto tracks = std::make_shared<SelectedMetadataBrokerOutputAdapter>(std::vector<int>{1});
  auto objects = std::make_shared<Observed<SelectedMetadataRtspBrokerOutputAdapter>>(std::vector<int>{1});
  auto trackListener = listen(kTrackTopic);
  auto objectListener = listen(kObjectTopic);
  subscribe(kTrackTopic, *consolidation, tracks);
  Channel::registerReceiver(objects);
  broker.consumerCall(kObjectTopic, "1", "Subscribe");
  objects->waitForStart();

  ConsolidatedTracks message;
  message.active = {track("a1"), track("a2")};
  message.completed = {track("c1")};
  // One message object goes to both outputs, so the differences below come from the outputs and
  // not from the input.
  auto both = std::make_shared<TracksMessage>(message, 2500000000, 1);
  tracks->receive(both);
  // Three separate messages, each with the time of the whole set: 2500000000 nanoseconds give 2
  // and 500000000 for a1, a2 and c1 alike.
  for (const char* id : {"a1", "a2", "c1"}) {
    const std::string received = trackListener->next();
    EXPECT_EQ(headerOf(received).seconds, 2);
    EXPECT_EQ(headerOf(received).nanoseconds, 500000000);
    EXPECT_EQ(json::parse(received.substr(sizeof(Header))).at("id"), id);
  }

  objects->receive(both);
  // Holds an active track and no completed one. The message read after the batch of second 2 must
  // be that of second 4, which proves that nothing went out for second 3.
  objects->receive(std::make_shared<TracksMessage>(ConsolidatedTracks{{track("a3")}, {}}, 3000000000, 1));
  objects->receive(std::make_shared<TracksMessage>(ConsolidatedTracks{}, 4000000000, 1));
  const std::string batch = objectListener->next();
  EXPECT_EQ(headerOf(batch).seconds, 2);
  // Compared as text, so the order of the keys and the spacing count too. Of the three tracks
  // sent, the batch holds c1 alone.
  EXPECT_EQ(batch.substr(sizeof(Header)),
            R"({"version":"1.0.0-beta1","tracks":[)" + dumpJson(json(track("c1"))) + "]}");
  // Active tracks alone give nothing; no tracks at all one empty batch.
  const std::string empty = objectListener->next();
  EXPECT_EQ(headerOf(empty).seconds, 4);
  EXPECT_EQ(empty.substr(sizeof(Header)), R"({"version":"1.0.0-beta1","tracks":[]})");
  EXPECT_FALSE(terminated);
}

// Each case builds an output, lets it fail while starting or through act, and waits for the stop
// signal before it reads the log.
TEST_F(BrokerOutputs, FailuresAreLoggedAndStopTheDaemon) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<MessageReceiver>()> make;
    std::function<void(MessageReceiver&)> act;  // may be empty
    std::string line;                             // a prefix of the logged line
  };
  // The outputs are built for channel 1, so a scene of channel 2 finds no entry in their map. The
  // map::at in the expected line is the text that libstdc++ gives the exception of std::map::at.
  FusedScene otherChannel;
  otherChannel.channel = 2;
  FusedScene unknownClass;
  unknownClass.channel = 1;
  FusedSceneObject thing;
  thing.classes = {{"unicorn", 50.0f}};
  unknownClass.objects.push_back(thing);
  // Lines that end in a newline are expected whole; the others stop where the broker's own error
  // text begins. A case with nullptr for act fails from building the output alone.
  const Case cases[] = {
      {"a scene of a channel without broker channel",
       [] { return std::make_shared<FusedOutputAdapterVLT>(std::vector<int>{1}, false, false); },
       [&](MessageReceiver& r) { r.receive(std::make_shared<SnapshotFusedSceneMessage>(otherChannel)); },
       "Error in metadata broker output adapter: map::at.\n"},
      {"an unknown class in KSE",
       [] { return std::make_shared<FusedOutputAdapterKSE>(std::vector<int>{1}, false, false); },
       [&](MessageReceiver& r) { r.receive(std::make_shared<SnapshotFusedSceneMessage>(unknownClass)); },
       "Error in metadata broker output adapter: Encountered unknown class type unicorn.\n"},
      {"tracks of a channel without broker channel",
       [] { return std::make_shared<SelectedMetadataBrokerOutputAdapter>(std::vector<int>{1}); },
       [&](MessageReceiver& r) { r.receive(std::make_shared<TracksMessage>(ConsolidatedTracks{{track("a")}, {}}, 1, 3)); },
       "Error in selected metadata MDB output adapter: map::at.\n"},
      {"a refused registration",
       [&] {
         // Has to be arranged before the output exists, as registering is part of its start. It
         // applies to the next such call, so later cases register normally.
         broker.failNext(std::string("RegisterProducerChannel ") + kSceneTopic + " 1", "com.orvane.Error.Refused");
         return std::make_shared<FusedOutputAdapterVLT>(std::vector<int>{1}, false, false);
       },
       nullptr, "Error in VLT output adapter: Failed registering channel: "},
      {"the KSE channel's refused registration",
       [&] {
         broker.failNext(std::string("RegisterProducerChannel ") + kKseTopic + " 1", "com.orvane.Error.Refused");
         return std::make_shared<FusedOutputAdapterKSE>(std::vector<int>{1}, false, false);
       },
       nullptr, "Error in KSE output adapter: Failed registering channel: "},
      {"the object descriptions' refused registration",
       [&] {
         broker.failNext(std::string("RegisterProducerChannel ") + kObjectTopic + " 1", "com.orvane.Error.Refused");
         return std::make_shared<SelectedMetadataRtspBrokerOutputAdapter>(std::vector<int>{1});
       },
       nullptr, "Error in selected metadata RTSP MDB output adapter: Failed registering channel: "},
      {"no login for redis",
       [&] {
         // Takes away the file that SetUp wrote; the end of the loop writes it again for the next
         // case.
         std::filesystem::remove(root.at("/run/redis-access-control/credentials/root.credentials"));
         return std::make_shared<SelectedMetadataBrokerOutputAdapter>(std::vector<int>{1});
       },
       nullptr,
       "Error in selected metadata MDB output adapter: Failed when connecting to redis: no readable redis "
       "credentials.\n"},
      {"no detector classes for the sample frame",
       [&] {
         std::filesystem::remove(root.at("/sim/detector.json"));
         return std::make_shared<FusedOutputAdapterVLT>(std::vector<int>{1}, false, false);
       },
       nullptr,
       "Error setting up metadata broker output adapter: No supported VOD classes found after retrying 10 times.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the output is made, because some cases fail during the making and clearing
    // afterwards would lose their signal or their line.
    terminated = false;
    log.clear();
    auto output = c.make();
    if (c.act) c.act(*output);
    terminatedWakeup.waitFor(terminated);
    EXPECT_TRUE(errorStopRaised());
    const auto lines = log.lines();
    // A search position of 0 makes rfind a test for the prefix. Other lines may stand before or
    // after the expected one.
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const ovk::log::Line& line) {
      return line.priority == LOG_INFO && line.text.rfind(c.line, 0) == 0;
    });
    EXPECT_NE(found, lines.end()) << c.line;
    // The failed output is destroyed before both files are restored, so the next case starts with
    // intact files and no second output beside its own.
    output.reset();
    mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
    root.writeFile("/sim/detector.json", scene_inputs::kHumanAndCarDetector);
  }
}

// redis refuses the login at the start, as while its password rotates: each
// output says so and stops the daemon, and closes cleanly whether the
// refusal comes once the daemon's stop closes it (as one output's stop
// closes the others while their logins wait) or before (the sanitizers
// watch for memory the client freed).
TEST_F(BrokerOutputs, ALoginRefusedAtTheStartStopsTheDaemonAndClosesCleanly) {
  struct Output {
    const char* name;
    std::function<std::shared_ptr<MessageReceiver>()> make;
    const char* topic;
    // Ends at WRONGPASS, the code redis gives for a wrong user or password, so the wording after
    // it may differ.
    std::string line;
  };
  const Output outputs[] = {
      {"scene description", [] { return std::make_shared<FusedOutputAdapterVLT>(std::vector<int>{1}, false, false); },
       kSceneTopic, "Error in VLT output adapter: Auth error: WRONGPASS "},
      {"KSE", [] { return std::make_shared<FusedOutputAdapterKSE>(std::vector<int>{1}, false, false); }, kKseTopic,
       "Error in KSE output adapter: Auth error: WRONGPASS "},
      {"tracks", [] { return std::make_shared<SelectedMetadataBrokerOutputAdapter>(std::vector<int>{1}); },
       kTrackTopic, "Error in selected metadata MDB output adapter: Auth error: WRONGPASS "},
      {"object descriptions",
       [] { return std::make_shared<SelectedMetadataRtspBrokerOutputAdapter>(std::vector<int>{1}); }, kObjectTopic,
       "Error in selected metadata RTSP MDB output adapter: Auth error: WRONGPASS "},
  };
  // Redis itself keeps the password root-password, so the login from this file is refused. Written
  // once, it serves all eight runs: four outputs, each closed in two ways.
  mdbroker::writeCredentials(root.path(), "root", "root wrong-password\n", 0, 0600);
  for (const auto& output : outputs) {
    for (const bool refusedOnceClosing : {true, false}) {
      SCOPED_TRACE(std::string(output.name) + (refusedOnceClosing ? ", refused once the stop closes it"
                                                                   : ", closed after the refusal"));
      terminated = false;
      log.clear();
      const std::string unregistered = std::string("UnregisterProducerChannel ") + output.topic + " 1";
      // Frozen before the output is made; otherwise the refusal could arrive before the closing
      // begins and the run would repeat the other case.
      if (refusedOnceClosing) redis.freeze(true);
      auto made = output.make();
      if (refusedOnceClosing) {
        // The channel goes first, then the connection, which waits a second
        // for the logins' answers.
        ASSERT_TRUE(mdbroker::closeBeforeRedisAnswers(redis, broker, unregistered, [&] { made.reset(); }));
      } else {
        // The signal shows that the refusal has been handled, so the output is closed with its
        // connection already failed.
        terminatedWakeup.waitFor(terminated);
        made.reset();
      }
      const auto lines = log.lines();
      // Read after the output is gone, so a second report made while closing would be counted too.
      // Exactly one line may name the refusal, in whichever order it and the closing came.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const ovk::log::Line& line) {
                                return line.priority == LOG_INFO && line.text.rfind(output.line, 0) == 0;
                              }),
                1);
      EXPECT_TRUE(errorStopRaised());
    }
  }
}

}  // namespace

}  // namespace trackmerge
