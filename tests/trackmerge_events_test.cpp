// trackmerge as a whole program on the simulated camera playing the bundled
// scene, with "selected_metadata_events" on: the consolidated tracks of
// channel 1 reach the device event service as "TrackUpdated" and
// "TrackEnded" events, from start-up and whatever other consumers come and go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/support/PrivateUserDatabase.h"
#include "tests/trackmerge/Consumers.h"
#include "tests/trackmerge/TrackmergeDevice.h"

namespace trackmerge {

namespace {

using Lines = std::vector<std::string>;

// One event trackmerge sent: its name (topic1) and values by key.
struct SentEvent {
  std::string name;
  std::map<std::string, std::string> values;
};

// The simulated camera with the bundled scene, best snapshots and boxes on,
// the group of the configuration unit, and the camera services answering
// "selected_metadata_events" on. Tests that watch other outputs beside the
// events add their consumers here.
class TrackmergeEvents : public ::testing::Test {
 protected:
  TrackmergeEvents() {
    users.addGroup("device-config", 4501);
    users.addGroup("sdk", 4500);  // the group of the daemon's sockets
    std::filesystem::copy_file(std::filesystem::path(SW_SOURCE_DIR) / "sim" / "scenes" / "crossing.jsonl",
                               device.at("/sim/scene.jsonl"));
    // Tracks are reported active once they have a picture.
    device.writeFile("/etc/trackmerge/config.json",
                     R"({"best-snapshot": {"enabled": true, "margin": false},
                         "selected-metadata": {"bounding_boxes_enabled": true,
                                               "remove_unclassified_objects": false}})");
  }

  // What trackmerge sent, in order.
  std::vector<SentEvent> sentEvents() const {
    std::vector<SentEvent> sent;
    std::istringstream lines(device.readFile("/sim/events.jsonl").value_or(""));
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      // A line still being written is read on the next round.
      if (record.is_discarded()) break;
      if (record.at("op") != "send" || record.at("producer") != "trackmerge") continue;
      SentEvent event;
      for (const auto& value : record.at("values")) {
        event.values[value.at("key").get<std::string>()] = value.value("value", "");
      }
      event.name = event.values["topic1"];
      sent.push_back(std::move(event));
    }
    return sent;
  }

  // Waits while trackmerge runs until the sent events satisfy `done`;
  // false when a minute passes first.
  bool waitForEvents(e2e::ChildProcess& child, const std::function<bool(const std::vector<SentEvent>&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const std::string never = device.at("/tmp/never").string();
    while (!done(sentEvents())) {
      // Waiting for a file that never comes returns early when the child ends.
      if (std::chrono::steady_clock::now() >= deadline || child.waitForFileWhileRunning(never, 200)) return false;
    }
    return true;
  }

  // Stops a started trackmerge with SIGTERM and collects the run.
  TrackmergeRun stop(e2e::ChildProcess& child, bool ready) const {
    child.sendSignal(SIGTERM);
    auto run = device.finish(child);
    run.becameReady = ready;
    return run;
  }

  // Runs trackmerge until the sent events satisfy `done` (or a minute
  // passes), then stops it.
  TrackmergeRun runUntil(const std::function<bool(const std::vector<SentEvent>&)>& done) {
    auto child = device.start({}, users.wrapper());
    const bool ready = device.waitForReady(*child);
    if (ready) waitForEvents(*child, done);
    return stop(*child, ready);
  }

  privatebus::PrivateBus bus;
  TrackmergeDevice device;
  testsupport::PrivateUserDatabase users;
  cameraservices::Standin services{bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"}};
};

// The selected-metadata chain of channel 1 as the event output starts it.
const Lines kChainOfChannelOne = {"SelectedMetadataAdapter 1", "SnapshotAdapter 1", "NN_FusionChannelAdapter 1",
                                  "FsrcAdapter 1", "VodChannelAdapter 1", "KinetChannelAdapter 1"};

// The ids of the tracks reported active and then completed.
std::set<std::string> reportedThroughout(const std::vector<SentEvent>& sent) {
  std::set<std::string> updated;
  std::set<std::string> both;
  for (const auto& event : sent) {
    const std::string& id = event.values.at("id");
    if (event.name == "TrackUpdated") updated.insert(id);
    if (event.name == "TrackEnded" && updated.count(id) != 0) both.insert(id);
  }
  return both;
}

// The person and the car of channel 1 both pass through a whole loop of the
// scene. Tracks of the loop that was already under way when trackmerge
// started may end before they had a picture: those are reported completed
// only.
bool bothTracksReported(const std::vector<SentEvent>& sent) { return reportedThroughout(sent).size() >= 2; }

// Every receiver is released in order, none on the dispatcher; a running
// tracker input once its library lets go of it.
void expectReleasedInOrder(const TrackmergeRun& run) {
  const Lines releases = run.journalOf("release");
  EXPECT_EQ(std::count(releases.begin(), releases.end(), "KinetChannelAdapter"), 1);
  EXPECT_EQ(run.releasesBesideTrackerInput(), kReleasesWithTrackEvents);
  EXPECT_EQ(run.journalOf("release-on-dispatcher"), Lines{});
}

TEST_F(TrackmergeEvents, TheBundledSceneGivesTrackUpdatedAndTrackEndedEvents) {
  const auto run = runUntil(bothTracksReported);
  ASSERT_TRUE(run.becameReady) << run.err;
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR:"), 0) << run.err;

  const auto sent = sentEvents();
  const std::set<std::string> throughout = reportedThroughout(sent);
  ASSERT_GE(throughout.size(), 2u) << run.err;
  std::map<std::string, Lines> eventsOfTrack;
  std::set<std::string> classes;
  for (const auto& event : sent) {
    SCOPED_TRACE(event.name + " " + event.values.at("id"));
    ASSERT_TRUE(event.name == "TrackUpdated" || event.name == "TrackEnded");
    const auto& values = event.values;
    eventsOfTrack[values.at("id")].push_back(event.name);
    EXPECT_EQ(values.at("topic0"), "VideoAnalytics");
    EXPECT_EQ(values.at("id").size(), 36u);
    EXPECT_FALSE(values.at("start_time").empty());
    EXPECT_EQ(values.count("end_time"), event.name == "TrackEnded" ? 1u : 0u);
    if (event.name == "TrackEnded") {
      EXPECT_FALSE(values.at("end_time").empty());
    }
    // The values are JSON texts, empty where the track has none: a track
    // that ended unreported may have had no class or crop yet.
    const auto json = [&](const char* key) {
      const std::string& text = values.at(key);
      return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
    };
    const auto trackClasses = json("classes");
    const auto image = json("image");
    EXPECT_TRUE(trackClasses.is_null() || (trackClasses.is_array() && !trackClasses.empty())) << values.at("classes");
    EXPECT_TRUE(image.is_null() || image.is_object()) << values.at("image");
    EXPECT_TRUE(json("observations").is_array()) << values.at("observations");
    EXPECT_GE(std::stod(values.at("duration")), 0.0);
    // A track reported active has its class and crop.
    if (throughout.count(values.at("id")) != 0) {
      ASSERT_TRUE(trackClasses.is_array() && image.is_object());
      classes.insert(trackClasses.at(0).value("type", ""));
      EXPECT_NE(image.value("data", ""), "");
    }
  }
  // Each track is reported active at most once, and completed once at most
  // after that.
  for (const auto& [id, names] : eventsOfTrack) {
    EXPECT_TRUE(names == Lines{"TrackUpdated"} || names == (Lines{"TrackUpdated", "TrackEnded"}) ||
                names == Lines{"TrackEnded"})
        << id;
  }
  EXPECT_EQ(classes, (std::set<std::string>{"Human", "Car"}));

  // The chain of channel 1 ran from start-up for the event output alone.
  EXPECT_EQ(run.journalOf("start"), kChainOfChannelOne);
  expectReleasedInOrder(run);
}

// A person walking through channel 1 in loops of 3 s, seen by the detector
// every 300 ms (at 0.05 s, 0.35 s, ...) and by the motion tracker every
// 100 ms, so that every third tracker scene (0.2 s, 0.5 s, ... into the
// loop) is never paired with a detector scene. The person leaves at 1.6 s;
// the tracker ends its object in its scene at `trackerEndTenths` tenths of
// a second, the detector its track at 1.85 s.
std::string personSceneAtThreeTimesTheDetectorsRate(int trackerEndTenths) {
  std::ostringstream scene;
  scene << R"({"scene": "person", "duration": 3.0})" << "\n";
  auto box = [](double t) {
    const double x = -0.8 + 0.5 * t;
    std::ostringstream text;
    text << "[" << x << ", 0.4, " << x + 0.2 << ", -0.4]";
    return text.str();
  };
  auto outline = [](double t) {
    const double x = -0.8 + 0.5 * t;
    std::ostringstream text;
    text << "[[" << x << ", -0.4], [" << x << ", 0.4], [" << x + 0.2 << ", 0.4], [" << x + 0.2 << ", -0.4]]";
    return text.str();
  };
  for (int tenth = 0; tenth < 30; ++tenth) {
    const double t = tenth / 10.0;
    scene << R"({"t": )" << t << R"(, "channel": 1, "tracker": {"objects": [)";
    if (tenth < trackerEndTenths) {
      scene << R"({"id": 101, "box": )" << box(t) << R"(, "polygon": )" << outline(t) << R"(, "velocity": [0.5, 0.0]})";
    }
    scene << R"(], "deleted": [)" << (tenth == trackerEndTenths ? "101" : "") << "]}}\n";
    if (tenth % 3 == 0) {
      const double detectorTime = t + 0.05;
      scene << R"({"t": )" << detectorTime << R"(, "channel": 1, "detector": {"detections": [)";
      if (detectorTime < 1.6) {
        scene << R"({"id": 1, "class": "human", "box": )" << box(detectorTime)
              << R"(, "score": 90, "status": 2, "classifications": [{"class": "human", "score": 90}]})";
      }
      scene << R"(], "events": [)" << (tenth == 18 ? R"({"delete": 1})" : "") << "]}}\n";
    }
  }
  return scene.str();
}

// The tracks that "TrackEnded" events reported, with their count.
std::map<std::string, int> endedTracks(const std::vector<SentEvent>& sent) {
  std::map<std::string, int> ended;
  for (const auto& event : sent) {
    if (event.name == "TrackEnded") ++ended[event.values.at("id")];
  }
  return ended;
}

// The tracker ends the person's object in a scene that is never paired, or
// in one that is: either way each loop's track ends with one "TrackEnded".
TEST_F(TrackmergeEvents, ATrackerSceneNeverPairedStillEndsItsTrack) {
  const struct {
    const char* name;
    int trackerEndTenths;
  } rows[] = {{"ended in a tracker scene that is never paired", 17}, {"ended in a paired tracker scene", 18}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    device.writeFile("/sim/scene.jsonl", personSceneAtThreeTimesTheDetectorsRate(row.trackerEndTenths));
    device.writeFile("/sim/events.jsonl", "");
    const auto run = runUntil([](const std::vector<SentEvent>& sent) { return endedTracks(sent).size() >= 2; });
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.count("ERR:"), 0) << run.err;
    const auto ended = endedTracks(sentEvents());
    EXPECT_GE(ended.size(), 2u) << "the person's tracks of two loops end";
    for (const auto& [id, count] : ended) EXPECT_EQ(count, 1) << id;
  }
}

// The configuration service answers from early in start-up, before the
// receivers of its changes are registered: a Set then, while the daemon is
// held before it reads the detector's classes, holds as a Set after
// start-up does. Best snapshots switched on: the tracks come with their
// crops. Boxes switched off: no track carries observations, also on the
// channel the event output starts only after the change reached the
// receivers. (Tracks that began before a change after start-up keep the
// boxes they gathered: that row is the socket test's, with no consumer.)
TEST_F(TrackmergeEvents, ASettingChangedDuringStartUpReachesTheReceivers) {
  ovk::testing::TempDir scratch;
  const std::string fifo = (scratch.path() / "hold-before-classes").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  using Events = std::vector<SentEvent>;
  const auto withCrop = [](const Events& sent) {
    return std::any_of(sent.begin(), sent.end(), [](const SentEvent& event) {
      if (event.name != "TrackUpdated") return false;
      const auto image = nlohmann::json::parse(event.values.at("image"), nullptr, false);
      return image.is_object() && !image.value("data", "").empty();
    });
  };
  const auto anEnd = [](const Events& sent) {
    return std::any_of(sent.begin(), sent.end(), [](const SentEvent& event) { return event.name == "TrackEnded"; });
  };
  const auto noBoxes = [](const Events& sent) {
    return std::none_of(sent.begin(), sent.end(), [](const SentEvent& event) {
      const auto observations = event.values.find("observations");
      return observations != event.values.end() && !observations->second.empty();
    });
  };
  struct Case {
    const char* name;
    std::string stored;                    // config.json at start
    std::vector<std::string> set;          // unit, its version, path, request
    std::function<bool(const Events&)> until;  // what to wait for
    std::function<bool(const Events&)> holds;  // what shows the setting took
    std::string storedAfter;               // a part of config.json afterwards
    std::vector<bool> during;              // set during start-up, after it
  };
  const Case cases[] = {
      {"best snapshots on", R"({"best-snapshot": {"enabled": false, "margin": false}})",
       {"best-snapshot", "1", "enabled", R"({"data":true})"}, withCrop, withCrop, R"("enabled":true)", {true, false}},
      {"boxes off",
       R"({"best-snapshot": {"enabled": true, "margin": false},
           "selected-metadata": {"bounding_boxes_enabled": true, "remove_unclassified_objects": false}})",
       {"selected-metadata", "0", "bounding_boxes_enabled", R"({"data":false})"}, anEnd, noBoxes,
       R"("bounding_boxes_enabled":false)", {true}},
  };
  for (const Case& c : cases) {
    const auto set = [&] {
      return testsupport::runCommand({"/usr/bin/busctl", "--address=" + bus.address(), "call",
                                      "com.orvane.TrackmergeConfig1", "/com/orvane/TrackmergeConfig1",
                                      "com.orvane.DeviceConfig1", "Set", "ssss", c.set[0], c.set[1], c.set[2], c.set[3]});
    };
    for (bool duringStartUp : c.during) {
      SCOPED_TRACE(std::string(c.name) + (duringStartUp ? ", set during start-up" : ", set after start-up"));
      device.writeFile("/etc/trackmerge/config.json", c.stored);
      device.writeFile("/sim/events.jsonl", "");
      std::map<std::string, std::string> env;
      if (duringStartUp) env = {{"TRACKMERGE_HOLD_AT", "18"}, {"TRACKMERGE_HOLD_FIFO", fifo}};
      auto child = device.start(env, users.wrapper());
      bool ready = false;
      if (duringStartUp) {
        ASSERT_TRUE(device.waitForJournalLine("hold 18")) << device.finish(*child).err;
        EXPECT_EQ(set(), std::make_pair(0, std::string("bs true \"\"\n")));
        // A writer on the pipe lets start-up go on; kept open until it is done.
        const int writer = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(writer, 0);
        ready = device.waitForReady(*child);
        close(writer);
      } else {
        ready = device.waitForReady(*child);
        EXPECT_EQ(set(), std::make_pair(0, std::string("bs true \"\"\n")));
      }
      ASSERT_TRUE(ready) << device.finish(*child).err;
      const bool came = waitForEvents(*child, c.until);
      const auto run = stop(*child, ready);
      EXPECT_TRUE(came) << "the events never showed it";
      EXPECT_TRUE(c.holds(sentEvents()));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.count("ERR:"), 0) << run.err;
      EXPECT_EQ(run.count("INFO: Config updated: "), 1) << run.err;
      EXPECT_NE(device.readFile("/etc/trackmerge/config.json").value_or("").find(c.storedAfter), std::string::npos);
    }
  }
}

// What a consumer of the consolidated tracks saw of each track, by id.
struct SeenTrack {
  std::string type;  // the best class when reported active
  bool active = false;
  bool completed = false;
};
using SeenTracks = std::map<std::string, SeenTrack>;

void see(SeenTracks& seen, const nlohmann::json& track) {
  SeenTrack& entry = seen[track.at("id").get<std::string>()];
  if (track.contains("end_time")) {
    entry.completed = true;
    return;
  }
  entry.active = true;
  const auto classes = track.find("classes");
  if (classes != track.end() && classes->is_array() && !classes->empty()) {
    entry.type = classes->front().value("type", "");
  }
}

// The classes of the tracks seen reported active and then completed, by id.
std::map<std::string, std::string> seenThroughout(const SeenTracks& seen) {
  std::map<std::string, std::string> types;
  for (const auto& [id, track] : seen) {
    if (track.active && track.completed) types[id] = track.type;
  }
  return types;
}

bool bothClassesSeen(const SeenTracks& seen) {
  std::set<std::string> types;
  for (const auto& [id, type] : seenThroughout(seen)) types.insert(type);
  return types.count("Human") != 0 && types.count("Car") != 0;
}

// The class of each track reported active, from its "TrackUpdated" event.
std::map<std::string, std::string> eventTypes(const std::vector<SentEvent>& sent) {
  std::map<std::string, std::string> types;
  for (const auto& event : sent) {
    if (event.name != "TrackUpdated") continue;
    const auto classes = nlohmann::json::parse(event.values.at("classes"), nullptr, false);
    types[event.values.at("id")] =
        classes.is_array() && !classes.empty() ? classes.front().value("type", "") : std::string();
  }
  return types;
}

// Consumers of the socket and the broker come, read the bundled scene's tracks
// beside the events and leave again; the event chain, running from start-up
// for the event output, goes on.
// The radar product's camera playing its own scene, as its demo runs it:
// the person of each loop leaves the picture, so its track is reported
// active and then completed.
TEST_F(TrackmergeEvents, TheRadarProductsSceneGivesTracksThatEnd) {
  const std::filesystem::path sim = std::filesystem::path(SW_SOURCE_DIR) / "sim";
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  for (const char* file : {"detector.json", "fsrc.json"}) {
    std::filesystem::copy_file(sim / "devices" / "radar" / file, device.at("/sim") / file, overwrite);
  }
  std::filesystem::copy_file(sim / "scenes" / "radar.jsonl", device.at("/sim/scene.jsonl"), overwrite);
  const auto ended = [](const std::vector<SentEvent>& sent) { return !reportedThroughout(sent).empty(); };
  const auto run = runUntil(ended);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  EXPECT_TRUE(ended(sentEvents())) << device.readFile("/sim/events.jsonl").value_or("") << run.err;
}

TEST_F(TrackmergeEvents, SocketAndBrokerConsumersGetTheSameTracksBesideTheEvents) {
  device.redis().addConsumer("viewer", "viewer-password");
  auto child = device.start({}, users.wrapper());
  ASSERT_TRUE(device.waitForReady(*child)) << device.finish(*child).err;
  // The event output alone starts the chain; the consumers come once it runs.
  ASSERT_TRUE(device.waitForJournalLine("start " + kChainOfChannelOne.back())) << device.finish(*child).err;

  SeenTracks bySocket;
  SeenTracks byBroker;
  {
    SocketClient client(device.at("/run/trackmerge/selected_metadata.sock").string());
    ASSERT_TRUE(client.connected());
    auto tracks = listenToChannel(device, kTrackTopic, "viewer", "viewer-password");
    device.broker().consumerCall(kTrackTopic, "1", "Subscribe");
    // Both read at once; whichever is read second has its messages waiting.
    while (!bothClassesSeen(bySocket)) {
      const auto frame = client.next();
      ASSERT_TRUE(frame) << "the socket client saw no person and car through";
      if (frame->isKeepAlive()) continue;
      const auto batch = nlohmann::json::parse(frame->payload);
      for (const auto& track : batch.at("tracks")) see(bySocket, track);
    }
    while (!bothClassesSeen(byBroker)) see(byBroker, parseBrokerMessage(tracks->next()).payload);
    device.broker().consumerCall(kTrackTopic, "1", "Unsubscribe");
  }
  ASSERT_TRUE(device.waitForJournalLine("stop SelectedMetadataSocketOutputAdapter 1"));
  ASSERT_TRUE(device.waitForJournalLine("stop SelectedMetadataBrokerOutputAdapter 1"));

  // With both gone, tracks not reported before are still reported active and
  // completed.
  std::set<std::string> before;
  for (const auto& event : sentEvents()) before.insert(event.values.at("id"));
  const bool eventsGoOn = waitForEvents(*child, [&](const std::vector<SentEvent>& sent) {
    const auto throughout = reportedThroughout(sent);
    return std::any_of(throughout.begin(), throughout.end(),
                       [&](const std::string& id) { return before.count(id) == 0; });
  });
  const Lines journal = device.journal();
  const auto run = stop(*child, true);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  EXPECT_TRUE(eventsGoOn) << run.err;

  // Every track a consumer saw through was reported by both events, with the
  // same class.
  const auto sent = sentEvents();
  const auto throughout = reportedThroughout(sent);
  const auto types = eventTypes(sent);
  for (const auto* seen : {&bySocket, &byBroker}) {
    SCOPED_TRACE(seen == &bySocket ? "the socket client" : "the broker consumer");
    for (const auto& [id, type] : seenThroughout(*seen)) {
      EXPECT_EQ(throughout.count(id), 1u) << id;
      EXPECT_EQ(types.count(id) != 0 ? types.at(id) : "no TrackUpdated", type) << id;
    }
  }

  // The chain started once, at start-up; the consumers started and stopped
  // only their own outputs.
  TrackmergeRun beforeStop;
  beforeStop.journal = journal;
  Lines starts = beforeStop.journalOf("start");
  ASSERT_GE(starts.size(), kChainOfChannelOne.size());
  EXPECT_EQ(Lines(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(kChainOfChannelOne.size())),
            kChainOfChannelOne);
  starts.erase(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(kChainOfChannelOne.size()));
  std::sort(starts.begin(), starts.end());
  const Lines outputs = {"SelectedMetadataBrokerOutputAdapter 1", "SelectedMetadataSocketOutputAdapter 1"};
  EXPECT_EQ(starts, outputs);
  Lines stops = beforeStop.journalOf("stop");
  std::sort(stops.begin(), stops.end());
  EXPECT_EQ(stops, outputs);
  expectReleasedInOrder(run);
}

}  // namespace

}  // namespace trackmerge
