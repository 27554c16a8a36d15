// trackmerge as a whole program on the simulated camera playing the bundled
// scene, with "selected_metadata_events" on: the consolidated tracks of
// channel 1 reach the device event service as "TrackUpdated" and
// "TrackEnded" events.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "tests/trackmerge/TrackmergeDevice.h"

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

  // Runs trackmerge until the sent events satisfy `done` (or a minute
  // passes), then stops it with SIGTERM.
  e2e::TrackmergeRun runUntil(const std::function<bool(const std::vector<SentEvent>&)>& done) {
    auto child = device.start({}, users.wrapper());
    const bool ready = device.waitForReady(*child);
    if (ready) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      const std::string never = device.at("/tmp/never").string();
      // Waiting for a file that never comes returns early when the child ends.
      while (!done(sentEvents()) && std::chrono::steady_clock::now() < deadline &&
             !child->waitForFileWhileRunning(never, 200)) {
      }
      child->sendSignal(SIGTERM);
    }
    auto run = device.finish(*child);
    run.becameReady = ready;
    return run;
  }

  privatebus::PrivateBus bus;
  e2e::TrackmergeDevice device;
  testsupport::PrivateUserDatabase users;
  cameraservices::Standin services{bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"}};
};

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
  EXPECT_EQ(run.journalOf("start"),
            (Lines{"SelectedMetadataAdapter 1", "SnapshotAdapter 1", "NN_FusionChannelAdapter 1", "FsrcAdapter 1",
                   "VodChannelAdapter 1", "KinetChannelAdapter 1"}));
  // Every receiver is released in order; a running tracker input once its
  // library lets go of it.
  Lines releases = run.journalOf("release");
  EXPECT_EQ(std::count(releases.begin(), releases.end(), "KinetChannelAdapter"), 1);
  releases.erase(std::remove(releases.begin(), releases.end(), "KinetChannelAdapter"), releases.end());
  EXPECT_EQ(releases,
            (Lines{"NN_FusionChannelAdapter", "VodChannelAdapter", "FusedOutputAdapterVLT",
                   "FusedOutputAdapterKSE", "SelectedMetadataAdapter", "SelectedMetadataSocketOutputAdapter",
                   "SdcardOutputAdapter", "SnapshotAdapter", "FsrcAdapter", "EventOutputAdapter",
                   "SelectedMetadataBrokerOutputAdapter", "IDDAdapter"}));
}

}  // namespace
