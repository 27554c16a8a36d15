// trackmerge as a whole program on the simulated camera with the bundled
// scene: a client of channel 1's selected-metadata socket starts the chain
// and receives consolidated tracks with their crops; leaving stops it.
#include <gtest/gtest.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "sim/tmsocket/SocketFrameDecoder.h"
#include "sim/tmsocket/UnixSocket.h"
#include "tests/trackmerge/TrackmergeDevice.h"

namespace {

using namespace std::chrono_literals;

// Generous: sanitized and emulated builds are slow.
constexpr auto kWait = 60s;

// Channel 1's socket through its link; frames from it.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) : fd_(connectUnixSocket(path)) {}
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The next frame; none when the stream ends or nothing comes in time.
  std::optional<SocketFrame> next() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (auto frame = decoder_.next()) return frame;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char bytes[65536];
      const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
      if (got <= 0) return std::nullopt;
      decoder_.feed(bytes, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  SocketFrameDecoder decoder_;
};

TEST(TrackmergeSocket, AClientGetsChannelOnesConsolidatedTracksWithCrops) {
#ifndef SW_TEST_HOOKS
  GTEST_SKIP() << "needs a build with test hooks";
#endif
  privatebus::PrivateBus bus;
  e2e::TrackmergeDevice device;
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
      // The person of the scene, first active, then completed.
      std::int64_t lastTime = 0;
      while (std::none_of(tracks.begin(), tracks.end(), [](const auto& t) { return t.contains("end_time"); })) {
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

  ASSERT_FALSE(tracks.empty());
  const auto& first = tracks.front();
  EXPECT_FALSE(first.contains("end_time"));
  ASSERT_TRUE(first.contains("image"));
  gsize size = 0;
  guchar* jpeg = g_base64_decode(first.at("image").at("data").get<std::string>().c_str(), &size);
  ASSERT_GE(size, 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  g_free(jpeg);
  EXPECT_TRUE(first.contains("classes"));
}

}  // namespace
