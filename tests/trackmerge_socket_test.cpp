// trackmerge as a whole program on the simulated camera with the bundled
// scene: a client of channel 1's selected-metadata socket starts the chain
// and receives consolidated tracks with their crops; leaving stops it.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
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

// Whether some track came first active, then completed.
bool seenActiveThenCompleted(const std::vector<nlohmann::json>& tracks) {
  std::set<std::string> active;
  for (const auto& track : tracks) {
    const std::string id = track.value("id", "");
    if (!track.contains("end_time")) {
      active.insert(id);
    } else if (active.count(id) != 0) {
      return true;
    }
  }
  return false;
}

TEST(TrackmergeSocket, AClientGetsChannelOnesConsolidatedTracksWithCrops) {
  privatebus::PrivateBus bus;
  TrackmergeDevice device;
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  device.writeFile("/etc/trackmerge/config.json", R"({"best-snapshot": {"enabled": true, "margin": false}})");
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata=0", "--flag",
                                         "selected_metadata_events=0"});
  std::vector<nlohmann::json> tracks;
  bool stopped = false;
  const auto run = device.run(SIGTERM, {}, {}, "", [&] {
    {
      SocketClient client(device.at("/run/trackmerge/selected_metadata.sock").string());
      ASSERT_TRUE(client.connected());
      auto greeting = client.next();
      ASSERT_TRUE(greeting);
      EXPECT_TRUE(greeting->isKeepAlive());
      // A track of the scene, first active, then completed. One that ended
      // before it had a crop (the client may join late in the scene's
      // loop) comes only completed.
      std::int64_t lastTime = 0;
      while (!seenActiveThenCompleted(tracks)) {
        auto frame = client.next();
        ASSERT_TRUE(frame) << "no completed track came";
        if (frame->isKeepAlive()) continue;
        EXPECT_GE(frame->timestamp, lastTime);
        lastTime = frame->timestamp;
        const auto batch = nlohmann::json::parse(frame->payload);
        EXPECT_EQ(batch.at("version"), "1.0.0-beta1");
        for (const auto& track : batch.at("tracks")) tracks.push_back(track);
      }
    }
    // The client left: the chain stops.
    stopped = device.waitForJournalLine("stop SelectedMetadataAdapter 1");
  });
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  EXPECT_TRUE(stopped);
  const auto starts = run.journalOf("start");
  EXPECT_EQ(starts.front(), "SelectedMetadataSocketOutputAdapter 1");
  EXPECT_NE(std::find(starts.begin(), starts.end(), "SelectedMetadataAdapter 1"), starts.end());

  const auto active = std::find_if(tracks.begin(), tracks.end(), [](const nlohmann::json& t) { return !t.contains("end_time"); });
  ASSERT_NE(active, tracks.end());
  const auto& first = *active;
  ASSERT_TRUE(first.contains("image"));
  gsize size = 0;
  guchar* jpeg = g_base64_decode(first.at("image").at("data").get<std::string>().c_str(), &size);
  ASSERT_GE(size, 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  g_free(jpeg);
  EXPECT_TRUE(first.contains("classes"));
}

// Boxes switched off while no consumer is there: the chain the next client
// starts has them off too.
TEST(TrackmergeSocket, BoxesSwitchedOffWithoutAClientStayOffForTheNextOne) {
  privatebus::PrivateBus bus;
  TrackmergeDevice device;
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  device.writeFile("/etc/trackmerge/config.json",
                   R"({"selected-metadata": {"bounding_boxes_enabled": true, "remove_unclassified_objects": false}})");
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata=0", "--flag",
                                         "selected_metadata_events=0"});
  std::vector<nlohmann::json> completed;
  const auto run = device.run(SIGTERM, {}, {}, "", [&] {
    EXPECT_EQ(testsupport::runCommand({"/usr/bin/busctl", "--address=" + bus.address(), "call",
                                       "com.orvane.TrackmergeConfig1", "/com/orvane/TrackmergeConfig1",
                                       "com.orvane.DeviceConfig1", "Set", "ssss", "selected-metadata", "0",
                                       "bounding_boxes_enabled", R"({"data":false})"}),
              std::make_pair(0, std::string("bs true \"\"\n")));
    SocketClient client(device.at("/run/trackmerge/selected_metadata.sock").string());
    ASSERT_TRUE(client.connected());
    while (completed.empty()) {
      auto frame = client.next();
      ASSERT_TRUE(frame) << "no completed track came";
      if (frame->isKeepAlive()) continue;
      const auto batch = nlohmann::json::parse(frame->payload);
      for (const auto& track : batch.at("tracks")) {
        EXPECT_FALSE(track.contains("observations")) << track.dump();
        if (track.contains("end_time")) completed.push_back(track);
      }
    }
  });
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR:"), 0) << run.err;
  EXPECT_EQ(run.count("INFO: Config updated: "), 1) << run.err;
}

}  // namespace

}  // namespace trackmerge
