// trackmerge as a whole process on the simulated device and a private system
// bus: start-up orders, stop requests, failures and their exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/trackmerge/TrackmergeDevice.h"

namespace trackmerge {

namespace {

using Lines = std::vector<std::string>;

const Lines kRegistrationsWithoutFlags = {
    "ConfigurationAdapter", "IDDAdapter", "KinetChannelAdapter", "VodChannelAdapter", "SnapshotAdapter",
    "FsrcAdapter", "FusedOutputAdapterVLT", "FusedOutputAdapterKSE", "SdcardOutputAdapter",
    "SelectedMetadataAdapter", "SelectedMetadataSocketOutputAdapter", "SelectedMetadataBrokerOutputAdapter",
    "NN_FusionChannelAdapter"};
const Lines kUnregistrationsWithoutFlags = {
    "ConfigurationAdapter", "KinetChannelAdapter", "VodChannelAdapter", "SnapshotAdapter", "FsrcAdapter",
    "FusedOutputAdapterVLT", "FusedOutputAdapterKSE", "SdcardOutputAdapter", "IDDAdapter",
    "SelectedMetadataAdapter", "SelectedMetadataSocketOutputAdapter", "SelectedMetadataBrokerOutputAdapter",
    "NN_FusionChannelAdapter"};
// The statistics receiver lives until the process exits, after the rest.
const Lines kReleasesWithoutFlags = {
    "NN_FusionChannelAdapter", "KinetChannelAdapter", "VodChannelAdapter", "FusedOutputAdapterVLT",
    "FusedOutputAdapterKSE", "SelectedMetadataAdapter", "SelectedMetadataSocketOutputAdapter",
    "SdcardOutputAdapter", "SnapshotAdapter", "FsrcAdapter", "SelectedMetadataBrokerOutputAdapter", "IDDAdapter"};
const char* const kUnitFile = "/etc/dev-conf/conf-units/api-def_selected-metadata_v0.yaml";

// "<op> <producer> <topic1 of a declaration>" per line of the event
// service's record.
Lines eventRecord(const TrackmergeDevice& device) {
  Lines out;
  std::istringstream lines(device.readFile("/sim/events.jsonl").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    std::string entry = record.at("op").get<std::string>() + " " + record.at("producer").get<std::string>();
    if (record.contains("keys")) {
      for (const auto& key : record.at("keys")) {
        if (key.value("key", "") == "topic1") entry += " " + key.value("value", "");
      }
    }
    out.push_back(entry);
  }
  return out;
}

class TrackmergeLifecycle : public ::testing::Test {
 protected:
  privatebus::PrivateBus bus;
  TrackmergeDevice device;
};

TEST_F(TrackmergeLifecycle, EachStopSignalShutsDownInOrderWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    cameraservices::Standin services(bus, {"--flag", "selected_metadata=0"});
    const auto run = device.run(signal);
    ASSERT_TRUE(run.becameReady) << run.err;
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.journalOf("register"), kRegistrationsWithoutFlags);
    EXPECT_EQ(run.journalOf("unregister"), kUnregistrationsWithoutFlags);
    EXPECT_EQ(run.journalOf("release"), kReleasesWithoutFlags);
    EXPECT_EQ(run.journalOf("start"), Lines{});
    EXPECT_EQ(run.count("INFO: Fusion algorithm: dl\n"), 1);
    EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  }
}

TEST_F(TrackmergeLifecycle, WithoutTheFlagServiceEverythingStartsAndTheUnitFileIsRemoved) {
  device.writeFile(kUnitFile, "stale");
  const auto run = device.run(SIGTERM);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR: Feature flag service dbus connection error "), 1) << run.err;
  EXPECT_EQ(run.count("ERR:"), 1) << run.err;
  EXPECT_FALSE(device.readFile(kUnitFile));
  EXPECT_EQ(run.journalOf("register"), kRegistrationsWithoutFlags);
  EXPECT_EQ(run.journalOf("start"), Lines{});
}

TEST_F(TrackmergeLifecycle, EventsFlagAddsTheEventOutputAndStartsTheChainOfChannelOne) {
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"});
  const auto run = device.run(SIGTERM, {}, {}, "start KinetChannelAdapter 1");
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.journalOf("register"),
            (Lines{"ConfigurationAdapter", "IDDAdapter", "KinetChannelAdapter", "VodChannelAdapter",
                   "SnapshotAdapter", "FsrcAdapter", "FusedOutputAdapterVLT", "FusedOutputAdapterKSE",
                   "SdcardOutputAdapter", "SelectedMetadataAdapter", "SelectedMetadataSocketOutputAdapter",
                   "EventOutputAdapter", "SelectedMetadataBrokerOutputAdapter", "NN_FusionChannelAdapter"}));
  // Each receiver starts before the dependencies it asks for.
  EXPECT_EQ(run.journalOf("start"),
            (Lines{"SelectedMetadataAdapter 1", "SnapshotAdapter 1", "NN_FusionChannelAdapter 1", "FsrcAdapter 1",
                   "VodChannelAdapter 1", "KinetChannelAdapter 1"}));
  EXPECT_EQ(run.count("INFO: Feature selected_metadata_events is enabled\n"), 1) << run.err;
  EXPECT_EQ(run.releasesBesideTrackerInput(), kReleasesWithTrackEvents);
  // Both track events are declared at start-up and undeclared on the way out.
  EXPECT_EQ(eventRecord(device), (Lines{"declare trackmerge TrackEnded", "declare trackmerge TrackUpdated",
                                        "undeclare trackmerge", "undeclare trackmerge"}));
}

TEST_F(TrackmergeLifecycle, RefusedTrackEventsLeaveTheSelectedMetadataOut) {
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"});
  device.writeFile("/sim/devbus/refuse-declarations", "trackmerge\n");
  const auto run = device.run(SIGTERM);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR: Failed to initialize selected metadata: Failed to register event TrackEnded\n"), 1)
      << run.err;
  EXPECT_EQ(run.journalOf("register"),
            (Lines{"ConfigurationAdapter", "IDDAdapter", "KinetChannelAdapter", "VodChannelAdapter",
                   "SnapshotAdapter", "FsrcAdapter", "FusedOutputAdapterVLT", "FusedOutputAdapterKSE",
                   "SdcardOutputAdapter", "SelectedMetadataBrokerOutputAdapter", "NN_FusionChannelAdapter"}));
  EXPECT_EQ(run.journalOf("start"), Lines{});
}

TEST_F(TrackmergeLifecycle, AFlagChangeRestartsTheServiceWithStatusZero) {
  cameraservices::Standin services(bus, {"--flag", "selected_metadata=0", "--flag", "other=0"});
  const auto run = device.run(0, {}, {}, "", [&] {
    services.setFlag("other", true);  // not asked for: nothing happens
    services.setFlag("selected_metadata", true);
  });
  ASSERT_TRUE(run.becameReady) << run.err;
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("INFO: Feature flag selected_metadata changed to enabled, restarting service.\n"), 1) << run.err;
  EXPECT_EQ(run.count("Feature flag other"), 0);
  EXPECT_EQ(run.journalOf("unregister"), kUnregistrationsWithoutFlags);
}

TEST_F(TrackmergeLifecycle, AnUnreachableSystemBusFailsStartUpWithStatusOne) {
  const auto run = device.run(0, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + device.at("/run/no-bus").string()}});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1);
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_EQ(run.count("WARNING: Failed setting upp DBus connection, retry count " + std::to_string(attempt) +
                        " of 10. Error message: "),
              1)
        << attempt;
  }
  EXPECT_EQ(run.count("ERR: Unexpected error. Terminating program. Error info: "), 1) << run.err;
  EXPECT_EQ(run.count("Failed setting upp DBus connection\n"), 1) << run.err;
  EXPECT_EQ(run.count("ERR: Failed to stop dbus event loop thread. Not joinable.\n"), 1) << run.err;
  EXPECT_EQ(run.journalOf("register"), Lines{});
}

TEST_F(TrackmergeLifecycle, FailuresEndWithStatusOneAfterAnOrderlyShutdown) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string waitFor;
    const char* line;
  };
  const Case cases[] = {
      {"start-up fails", {{"TRACKMERGE_FAIL_AT", "13"}}, "",
       "ERR: Unexpected error. Terminating program. Error info: Dynamic exception type: std::runtime_error\n"
       "std::exception::what: injected failure before step 13\n"},
      {"a receiver throws on the dispatcher", {{"TRACKMERGE_THROW_ON_START", "SnapshotAdapter"}}, "",
       "ERR: Unexpected error from run. Terminating program. Error info: injected failure in SnapshotAdapter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"});
    auto child = device.start(c.env);
    const auto run = device.finish(*child);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.count(c.line), 1) << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  }
}

TEST_F(TrackmergeLifecycle, ASelectedMetadataFailureLeavesTheBrokerOutputAndGoesOn) {
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"});
  const auto run = device.run(SIGTERM, {{"TRACKMERGE_FAIL_AT", "24.4"}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR: Failed to initialize selected metadata: injected failure before step 24.4\n"), 1)
      << run.err;
  EXPECT_EQ(run.journalOf("register"),
            (Lines{"ConfigurationAdapter", "IDDAdapter", "KinetChannelAdapter", "VodChannelAdapter",
                   "SnapshotAdapter", "FsrcAdapter", "FusedOutputAdapterVLT", "FusedOutputAdapterKSE",
                   "SdcardOutputAdapter", "SelectedMetadataBrokerOutputAdapter", "NN_FusionChannelAdapter"}));
}

// A stop that comes while start-up still runs is acted upon when the wait
// begins, and start-up finishes first.
TEST_F(TrackmergeLifecycle, ASignalDuringStartUpIsNotLost) {
  cameraservices::Standin services(bus, {"--flag", "selected_metadata=0"});
  services.holdGet(true);
  auto child = device.start();
  ASSERT_EQ(services.readLine(), "held");
  child->sendSignal(SIGTERM);
  services.holdGet(false);
  const auto run = device.finish(*child);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.journalOf("register"), kRegistrationsWithoutFlags);
  EXPECT_EQ(run.journalOf("unregister"), kUnregistrationsWithoutFlags);
}

// A person walking through channel 1 in loops of 1 s, in a detector and a
// tracker scene every 5 ms.
std::string personFlood() {
  std::ostringstream scene;
  scene << R"({"scene": "flood", "duration": 1.0})" << "\n";
  for (int step = 0; step < 200; ++step) {
    const double t = step * 0.005;
    const double x = -0.8 + 1.4 * t;
    std::ostringstream box;
    box << "[" << x << ", 0.4, " << x + 0.2 << ", -0.4]";
    std::ostringstream outline;
    outline << "[[" << x << ", -0.4], [" << x << ", 0.4], [" << x + 0.2 << ", 0.4], [" << x + 0.2 << ", -0.4]]";
    scene << R"({"t": )" << t << R"(, "channel": 1, "detector": {"detections": [{"id": 1, "class": "human", "box": )"
          << box.str() << R"(, "score": 90, "status": 2, "classifications": [{"class": "human", "score": 90}]}], )"
          << R"("events": []}})" << "\n";
    scene << R"({"t": )" << t << R"(, "channel": 1, "tracker": {"objects": [{"id": 101, "box": )" << box.str()
          << R"(, "polygon": )" << outline.str() << R"(, "velocity": [1.4, 0.0]}], "deleted": []}})" << "\n";
  }
  return scene.str();
}

// SIGTERM as scenes flood the chain of channel 1 that the event output
// starts: the daemon releases every receiver after its last delivery, in
// order and none on the dispatcher, sends nothing to a stopped bus and exits
// with 0.
TEST_F(TrackmergeLifecycle, ASigtermUnderASceneFloodStopsWithoutABusWarning) {
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"});
  device.writeFile("/sim/scene.jsonl", personFlood());
  // Frames for the snapshots flow as well.
  device.writeFile("/etc/trackmerge/config.json", R"({"best-snapshot": {"enabled": true, "margin": false}})");
  // The inputs start last; their scenes flow from then on.
  const auto run = device.run(SIGTERM, {}, {}, "start KinetChannelAdapter 1");
  ASSERT_TRUE(run.becameReady) << run.err;
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // The flood may fill the queue, which then clears with its warning; what
  // a stop could add is a message sent to the stopped bus.
  EXPECT_EQ(run.count("WARNING: Cannot send the message because the channel is not started"), 0) << run.err;
  EXPECT_EQ(run.journalOf("release-on-dispatcher"), Lines{});
  EXPECT_EQ(run.releasesBesideTrackerInput(), kReleasesWithTrackEvents);
}

// The detector input needs the detector's classes; without a detector
// start-up gives up after ten reads.
TEST_F(TrackmergeLifecycle, WithoutADetectorStartUpFailsWithStatusOne) {
  cameraservices::Standin services(bus, {"--flag", "selected_metadata=0"});
  std::filesystem::remove(device.at("/sim/detector.json"));
  auto child = device.start();
  const auto run = device.finish(*child);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.count("WARNING: Couldn't read detector information\n"), 10) << run.err;
  EXPECT_EQ(run.count("std::exception::what: No supported VOD classes found after retrying 10 times\n"), 1) << run.err;
  EXPECT_EQ(run.journalOf("register"), Lines{});
}

// A channel that the rotation service does not know ends the dispatcher when
// the inputs start on it.
TEST_F(TrackmergeLifecycle, AChannelWithoutRotationEndsTheDaemonWithStatusOne) {
  cameraservices::Standin services(bus, {"--rotation", "2=0", "--flag", "selected_metadata_events=1"});
  auto child = device.start();
  const auto run = device.finish(*child);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.count("ERR: Unexpected error from run. Terminating program. Error info: "), 1) << run.err;
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
}

}  // namespace

}  // namespace trackmerge
