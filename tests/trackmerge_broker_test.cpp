// trackmerge's broker outputs as a whole program: the simulated camera plays
// the bundled scene, a real redis-server and the broker stand-in carry the
// messages, and a consumer subscribes through the stand-in and reads redis
// logged in as its own ACL user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/cameraservices/CameraServices.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/trackmerge/Consumers.h"
#include "tests/trackmerge/TrackmergeDevice.h"

namespace trackmerge {

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

class TrackmergeBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    device.redis().addConsumer("viewer", "viewer-password");
    std::filesystem::copy_file(std::filesystem::path(SW_SOURCE_DIR) / "sim" / "scenes" / "crossing.jsonl",
                               device.at("/sim/scene.jsonl"));
  }

  void snapshots(bool enabled) {
    device.writeFile("/etc/trackmerge/config.json",
                     std::string(R"({"best-snapshot": {"enabled": )") + (enabled ? "true" : "false") +
                         R"(, "margin": false}})");
  }

  json info(const std::string& topic) const { return channelInfo(device, topic); }
  std::unique_ptr<mdbroker::RedisListener> listen(const std::string& topic) const {
    return listenToChannel(device, topic, "viewer", "viewer-password");
  }

  void consumer(const std::string& topic, const char* call) const { device.broker().consumerCall(topic, "1", call); }

  // Whether the broker holds channel 1 of the topic now.
  bool held(const std::string& topic) const {
    try {
      device.broker().consumerCall(topic, "1", "GetInfo");
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // A consumer subscribes to the scene descriptions and hears one of what
  // trackmerge publishes from now on; it tries again while trackmerge is
  // not (yet) there to answer, for at most 90 s.
  bool hearsScenes() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        auto scenes = listen(kSceneTopic);
        consumer(kSceneTopic, "Subscribe");
        return parseBrokerMessage(scenes->next(std::chrono::seconds(10))).payload.contains("Object");
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }

  privatebus::PrivateBus bus;
  TrackmergeDevice device;
};

TEST_F(TrackmergeBroker, EachTopicRegistersOneChannelWithItsApplicationData) {
  for (bool withSnapshots : {false, true}) {
    SCOPED_TRACE(withSnapshots ? "best snapshots on" : "best snapshots off");
    snapshots(withSnapshots);
    cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_rtsp_producer=1"});
    auto child = device.start();
    ASSERT_TRUE(device.waitForReady(*child)) << device.finish(*child).err;
    for (const char* topic : {kSceneTopic, kKseTopic}) {
      const json application = info(topic).at("application");
      EXPECT_EQ(application.at("niceName"),
                topic == kSceneTopic ? "Analytics Scene Description" : "Analytics Scene Description KSE Beta");
      const json sample = json::parse(application.at("sampleFrame").get<std::string>());
      // The plain camera's detector: bike, bus, car, human, truck.
      ASSERT_FALSE(sample.at("Object").empty());
      EXPECT_EQ(sample.at("Object")[0].at("ObjectId"), 101);
      for (const json& object : sample.at("Object")) {
        EXPECT_EQ(object.at("Appearance").contains("Image"), withSnapshots) << object.dump();
      }
    }
    EXPECT_EQ(info(kTrackTopic).at("application"), json::object());
    const json objects = info(kObjectTopic).at("application");
    EXPECT_EQ(objects.at("niceName"), "Analytics Object Description");
    json empty = json::parse(objects.at("sampleFrame").get<std::string>());
    empty.erase("UtcTime");
    EXPECT_EQ(empty, json::parse(R"({"Object": [], "TimestampMono": "893044411"})"));

    child->sendSignal(SIGTERM);
    const auto run = device.finish(*child);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  }
  // One registration per topic and run, each taken back at shutdown.
  const auto calls = device.broker().callLog();
  for (const char* topic : {kSceneTopic, kKseTopic, kTrackTopic, kObjectTopic}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("RegisterProducerChannel ") + topic + " 1"), 2)
        << topic;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("UnregisterProducerChannel ") + topic + " 1"), 2)
        << topic;
  }
}

TEST_F(TrackmergeBroker, ConsumersStartTheChainAndReadEveryOutputUntilTheLastLeaves) {
  snapshots(true);
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_rtsp_producer=1"});
  auto child = device.start();
  ASSERT_TRUE(device.waitForReady(*child)) << device.finish(*child).err;
  auto scenes = listen(kSceneTopic);
  auto kse = listen(kKseTopic);
  auto tracks = listen(kTrackTopic);
  auto objects = listen(kObjectTopic);

  consumer(kSceneTopic, "Subscribe");
  ASSERT_TRUE(device.waitForJournalLine("start KinetChannelAdapter 1"));
  TrackmergeRun journal;
  journal.journal = device.journal();
  EXPECT_EQ(journal.journalOf("start"),
            (Lines{"FusedOutputAdapterVLT 1", "SnapshotAdapter 1", "NN_FusionChannelAdapter 1", "FsrcAdapter 1",
                   "VodChannelAdapter 1", "KinetChannelAdapter 1"}));
  // Every scene at its own time: the scene time (microseconds) x 1000.
  for (int n = 0; n < 3; ++n) {
    const BrokerMessage scene = parseBrokerMessage(scenes->next());
    EXPECT_EQ(scene.nanoseconds, std::stoll(scene.payload.at("TimestampMono").get<std::string>()) * 1000);
  }

  consumer(kKseTopic, "Subscribe");
  EXPECT_TRUE(parseBrokerMessage(kse->next()).payload.at("frame").contains("observations"));
  consumer(kTrackTopic, "Subscribe");
  consumer(kObjectTopic, "Subscribe");
  // One message per report: a track is reported active once (when it has a
  // class and a picture), then completed with its end; a track that never
  // got a picture only completes. Read until one track did both.
  std::map<std::string, Lines> reports;
  std::string completedId;
  while (completedId.empty()) {
    const json track = parseBrokerMessage(tracks->next()).payload;
    const std::string id = track.at("id");
    reports[id].push_back(track.contains("end_time") ? "completed" : "active");
    if (reports[id] == Lines{"active", "completed"}) completedId = id;
  }
  for (const auto& [id, sequence] : reports) {
    EXPECT_TRUE(sequence == Lines{"active"} || sequence == Lines{"completed"} ||
                sequence == (Lines{"active", "completed"}))
        << id;
  }
  // Its object description: a batch of the completed tracks.
  std::set<std::string> described;
  while (described.count(completedId) == 0) {
    const json batch = parseBrokerMessage(objects->next()).payload;
    EXPECT_EQ(batch.at("version"), "1.0.0-beta1");
    for (const json& track : batch.at("tracks")) {
      EXPECT_TRUE(track.contains("end_time")) << track.dump();
      described.insert(track.at("id").get<std::string>());
    }
  }

  // The scene description's consumer leaves: the others hold the chain.
  consumer(kSceneTopic, "Unsubscribe");
  ASSERT_TRUE(device.waitForJournalLine("stop FusedOutputAdapterVLT 1"));
  for (const char* topic : {kKseTopic, kTrackTopic}) consumer(topic, "Unsubscribe");
  ASSERT_TRUE(device.waitForJournalLine("stop FusedOutputAdapterKSE 1"));
  ASSERT_TRUE(device.waitForJournalLine("stop SelectedMetadataBrokerOutputAdapter 1"));
  journal.journal = device.journal();
  EXPECT_EQ(std::count(journal.journal.begin(), journal.journal.end(), "stop SnapshotAdapter 1"), 0);
  consumer(kObjectTopic, "Unsubscribe");
  ASSERT_TRUE(device.waitForJournalLine("stop KinetChannelAdapter 1"));
  journal.journal = device.journal();
  const Lines stops = journal.journalOf("stop");
  for (const char* stage : {"SelectedMetadataAdapter 1", "SnapshotAdapter 1", "NN_FusionChannelAdapter 1",
                            "FsrcAdapter 1", "VodChannelAdapter 1", "KinetChannelAdapter 1"}) {
    EXPECT_EQ(std::count(stops.begin(), stops.end(), stage), 1) << stage;
  }

  child->sendSignal(SIGTERM);
  const auto run = device.finish(*child);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  // The inputs subscribed to the detector and tracker stand-ins once and let
  // go of them when the last consumer left.
  for (const char* line : {"INFO: VOD subscription started on channel 1\n", "INFO: KINET subscription started on channel 1\n",
                           "INFO: Stopped VOD subscription on channel: 1\n",
                           "INFO: Stopped KINET subscription on channel: 1\n"}) {
    EXPECT_EQ(run.count(line), 1) << line << run.err;
  }
}

TEST_F(TrackmergeBroker, ABrokerFailureEndsTheDaemonWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> before;  // before start-up
    std::function<void()> after;   // once it waits
    const char* line;  // a part of the line
  };
  const Case cases[] = {
      {"the scene description's registration refused",
       [&] {
         device.broker().failNext(std::string("RegisterProducerChannel ") + kSceneTopic + " 1",
                                  "com.orvane.MetadataBroker1.Error.Refused");
       },
       nullptr, "INFO: Error in VLT output adapter: Failed registering channel: "},
      {"the KSE registration refused",
       [&] {
         device.broker().failNext(std::string("RegisterProducerChannel ") + kKseTopic + " 1",
                                  "com.orvane.MetadataBroker1.Error.Refused");
       },
       nullptr, "INFO: Error in KSE output adapter: Failed registering channel: "},
      {"a wrong redis login", [&] {
         mdbroker::writeCredentials(device.root(), "root", "root wrong-password\n", 0, 0600);
       },
       nullptr, " output adapter: Auth error: WRONGPASS "},
      // Every output hears it; whichever stops the daemon first.
      {"redis gone", nullptr, [&] { device.redis().stop(); },
       " output adapter: Failed when disconnecting from redis "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cameraservices::Standin services(bus, {"--rotation", "1=0"});
    if (c.before) c.before();
    auto child = device.start();
    if (c.after) {
      ASSERT_TRUE(device.waitForReady(*child));
      ASSERT_TRUE(device.broker().waitForCall(std::string("RegisterProducerChannel ") + kSceneTopic + " 1"))
          << device.finish(*child).err;
      c.after();
    }
    const auto run = device.finish(*child);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_GE(run.count(c.line), 1) << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    // A memory error ends a sanitized program with status 1 too.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    mdbroker::writeCredentials(device.root(), "root", "root trackmerge-test\n", 0, 0600);
    if (c.after) device.redis().start();
  }
}

// trackmerge killed while its channels are registered: the broker drops them
// with its bus connection, so trackmerge started again registers them anew
// and a consumer hears its scene descriptions again.
TEST_F(TrackmergeBroker, KilledAndStartedAgainItIsHeardAgain) {
  cameraservices::Standin services(bus, {"--rotation", "1=0"});
  auto child = device.start();
  ASSERT_TRUE(device.waitForReady(*child)) << device.finish(*child).err;
  EXPECT_TRUE(hearsScenes());
  child->sendSignal(SIGKILL);
  EXPECT_FALSE(device.finish(*child).exited);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held(kSceneTopic) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_FALSE(held(kSceneTopic)) << "the killed producer's channel stayed";

  child = device.start();
  ASSERT_TRUE(device.waitForReady(*child)) << device.finish(*child).err;
  EXPECT_TRUE(hearsScenes());
  child->sendSignal(SIGTERM);
  const auto run = device.finish(*child);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.count("Failed registering channel"), 0) << run.err;
}

// The demo plays the service manager by trackmerge's own unit description:
// a redis restart stops trackmerge (any broker error does, with status 1),
// the unit's rule starts it again, and its scene descriptions come back.
TEST_F(TrackmergeBroker, ItsUnitsRestartRuleBringsItBackAfterARedisRestart) {
  cameraservices::Standin services(bus, {"--rotation", "1=0"});
  ovk::testing::TempDir scratch;
  const std::string runFile = (scratch.path() / "run").string();
  const std::string pidFile = (scratch.path() / "pid").string();
  std::ofstream(runFile).close();
  const auto runningPid = [&] {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  std::vector<std::string> supervisor = {std::string(SW_SOURCE_DIR) + "/sim/demo/supervise",
                                         std::string(SW_SOURCE_DIR) + "/trackmerge/resources/trackmerge.service",
                                         runFile, pidFile, "--"};
  for (const auto& word : device.defaultWrapper()) supervisor.push_back(word);
  auto child = device.start({}, supervisor);
  // Nothing restarts trackmerge once this test is done with it.
  struct Stop {
    std::function<void()> stop;
    ~Stop() {
      if (stop) stop();
    }
  } stop{[&] {
    std::filesystem::remove(runFile);
    if (runningPid() > 0) kill(runningPid(), SIGTERM);
  }};
  ASSERT_TRUE(device.waitForReady(*child)) << device.finish(*child).err;
  ASSERT_TRUE(hearsScenes());
  const pid_t first = runningPid();

  device.redis().stop();
  device.redis().start();
  device.redis().addConsumer("viewer", "viewer-password");  // a user added at run time went with it
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runningPid() == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(runningPid(), first) << "trackmerge was not started again";
  const bool heardAgain = hearsScenes();

  std::exchange(stop.stop, nullptr)();
  const auto run = device.finish(*child);
  EXPECT_TRUE(heardAgain) << run.err;
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(run.count("trackmerge exited with status 1\n"), 1) << run.err;
  EXPECT_EQ(run.count("trackmerge exited with status 0\n"), 1) << run.err;
}

// A consumer that subscribes while trackmerge is still starting (its scene
// description channel registered, the receivers not yet): the broker's
// Start comes before the receivers that act on it, and is served once they
// are there.
TEST_F(TrackmergeBroker, AConsumerThatComesWhileTheDaemonStartsIsServed) {
  cameraservices::Standin services(bus, {"--rotation", "1=0"});
  ovk::testing::TempDir scratch;
  const std::string fifo = (scratch.path() / "hold").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto child = device.start({{"TRACKMERGE_HOLD_AT", "20"}, {"TRACKMERGE_HOLD_FIFO", fifo}});
  ASSERT_TRUE(device.waitForJournalLine("hold 20")) << device.finish(*child).err;
  auto scenes = listen(kSceneTopic);
  consumer(kSceneTopic, "Subscribe");
  // A writer on the pipe lets start-up go on; kept open until it is done.
  const int writer = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const bool ready = device.waitForReady(*child);
  close(writer);
  ASSERT_TRUE(ready) << device.finish(*child).err;
  bool heard = false;
  try {
    heard = parseBrokerMessage(scenes->next()).payload.contains("Object");
  } catch (const std::runtime_error&) {
  }
  child->sendSignal(SIGTERM);
  const auto run = device.finish(*child);
  EXPECT_TRUE(heard) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace

}  // namespace trackmerge
