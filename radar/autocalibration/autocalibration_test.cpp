// The autocalibration datagram, sent from a program whose path contains
// "scenewatch", to a listener under DEVICE_ROOT: its text, the limit of
// eleven entries, and the tests a fused object must pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "radar/autocalibration/AutocalibrationHandler.h"
#include "radar/datagram/testing/DatagramListener.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_datagram_testing::DatagramListener;

// The pair from qualifying() passes each of these limits, and one changed value is enough to fail
// one. Only "human" has aspect limits here.
Config config() {
  Config c;
  c.moduleConfig.autocalibrationAgeLimit = 2.0;
  c.moduleConfig.autocalibrationVideoCoastingLimit = 0.3;
  c.moduleConfig.autocalibrationEdgeLimit = 0.99;
  c.moduleConfig.autocalibrationVideoNearLimit = 0.2;
  c.moduleConfig.autocalibrationAspectLimits = {{"human", {0.2, 0.8}}};
  return c;
}

struct Pair {
  std::shared_ptr<SystemTrack> system;
  std::shared_ptr<Track> video;
  std::shared_ptr<Track> radar;
};

// A fused human 3 s old with an upright box inside the image: it qualifies.
Pair qualifying(int id, double u = 0.1, double v = -0.5) {
  Vector6 state;
  state << u, 0, v, 0, 12.5, 0;
  auto video = std::make_shared<Track>(state, Matrix6::Identity(), 10.0, id, Source::Video, CoordinateSystem::Camera,
                                       "human", 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  // The box is {x, width, y, height}: u is its centre, as u - 0.05 plus half of 0.1, and v its
  // bottom edge. The ratio comes to 0.444, between the limits 0.2 and 0.8.
  video->box = Eigen::Vector4d(u - 0.05, 0.1, v, 0.4);  // ratio 0.25 / 0.5625
  // The radar's range differs from the video's 12.5, so 23.4568 in a datagram shows that the range
  // came from the radar track.
  state[4] = 23.45678;
  // The offset of 100 serves the same end for the id: pair 17 must go out as id_radar 117.
  auto radar = std::make_shared<Track>(state, Matrix6::Identity(), 10.0, 100 + id, Source::Radar,
                                       CoordinateSystem::Camera, "human", 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  auto system = std::make_shared<SystemTrack>(video, id);
  system->updateState(radar);
  system->timestamp = 13.0;
  return {system, video, radar};
}

class AutocalibrationTest : public ::testing::Test {
 protected:
  // The listener's socket lies below this root, so the directory has to exist before a test opens
  // one.
  void SetUp() override { std::filesystem::create_directories(root.at("/tmp")); }
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
};

TEST_F(AutocalibrationTest, FormatsTheDatagram) {
  const AutocalibrationHandler handler(config());
  CalibrationPayload payload;
  payload.timestampNs = 1000;
  payload.data.push_back({0.1234, -0.5, 17, 23.45678});
  EXPECT_EQ(handler.formatPayload(payload),
            R"({"radarTimestamp_ns":1000,"data":[{"u_video":0.1234,"v_video":-0.5,"id_radar":17,"r_radar":23.4568}]})");
  // Doubles come out with six significant digits, hence 1.23457e+06 for 1234567.0 and a bare 0 for
  // 0.0.
  payload.data.push_back({1e-05, 1234567.0, -3, 0.0});
  // Beyond 2^53, so a timestamp passed through a double would lose its last digits.
  payload.timestampNs = 1700000000123456789LL;
  EXPECT_EQ(handler.formatPayload(payload),
            R"({"radarTimestamp_ns":1700000000123456789,"data":[{"u_video":0.1234,"v_video":-0.5,"id_radar":17,)"
            R"("r_radar":23.4568},{"u_video":1e-05,"v_video":1.23457e+06,"id_radar":-3,"r_radar":0}]})");
}

TEST_F(AutocalibrationTest, SendsOneQualifyingPairAsOneLineOfJson) {
  DatagramListener listener("/tmp/autocalibration.sock");
  const AutocalibrationHandler handler(config());
  ASSERT_TRUE(handler.isEnabled());
  const Pair pair = qualifying(17, 0.1234, -0.5);
  handler.handleUpdate({pair.system}, {pair.video}, 1000);
  EXPECT_EQ(listener.received(),
            std::vector<std::string>{
                R"({"radarTimestamp_ns":1000,"data":[{"u_video":0.1234,"v_video":-0.5,"id_radar":117,"r_radar":23.4568}]})"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AutocalibrationTest, TwelveQualifyingTracksGiveElevenEntries) {
  DatagramListener listener("/tmp/autocalibration.sock");
  const AutocalibrationHandler handler(config());
  std::vector<std::shared_ptr<SystemTrack>> systems;
  std::vector<std::shared_ptr<Track>> videos;
  for (int i = 0; i < 12; ++i) {
    // The boxes span -0.8 to 0.8 across and end at 0.6, inside the edge limit of 0.99, and
    // neighbours lie beyond the near limit of 0.2. So only the cap on entries can drop a track.
    const Pair pair = qualifying(i, -0.75 + 0.3 * (i % 6), i < 6 ? -0.6 : 0.2);  // 0.3 apart
    systems.push_back(pair.system);
    videos.push_back(pair.video);
  }
  handler.handleUpdate(systems, videos, 5);
  const auto datagrams = listener.received();
  ASSERT_EQ(datagrams.size(), 1u);
  size_t entries = 0;
  for (size_t at = datagrams[0].find("u_video"); at != std::string::npos; at = datagrams[0].find("u_video", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 11u);
  // Entries follow the order of the system tracks: the eleventh, i = 10, is in and the twelfth is
  // left out.
  EXPECT_NE(datagrams[0].find("\"id_radar\":110"), std::string::npos);
  EXPECT_EQ(datagrams[0].find("\"id_radar\":111"), std::string::npos);
}

TEST_F(AutocalibrationTest, EachTestCanRuleAPairOut) {
  struct Case {
    const char* label;
    std::function<void(Pair&, std::vector<std::shared_ptr<Track>>&)> change;
    bool sent;
  };
  // Ages count from 10.0: 11.99 gives 1.99 s and fails, 12.0 gives exactly 2 s and passes. At the
  // right edge 0.9 + 0.1 makes 1.0, at the top 0.6 + 0.4 does too, both over 0.99. Width 0.2 gives
  // 0.2 / 0.4 / 0.5625 = 0.89, over 0.8; width 0.04 gives 0.18, under 0.2.
  const Case cases[] = {
      {"qualifies", [](Pair&, auto&) {}, true},
      {"too young", [](Pair& p, auto&) { p.system->timestamp = 11.99; }, false},
      {"exactly the age limit", [](Pair& p, auto&) { p.system->timestamp = 12.0; }, true},
      {"radar coasting", [](Pair& p, auto&) { p.radar->coastingTime = 0.01; }, false},
      {"video coasting within the limit", [](Pair& p, auto&) { p.video->coastingTime = 0.3; }, true},
      {"video coasting too long", [](Pair& p, auto&) { p.video->coastingTime = 0.31; }, false},
      {"left edge", [](Pair& p, auto&) { p.video->box[0] = -0.995; }, false},
      {"right edge", [](Pair& p, auto&) { p.video->box[0] = 0.9; }, false},
      {"top edge", [](Pair& p, auto&) { p.video->box[2] = 0.6; }, false},
      {"inside the edge limit", [](Pair& p, auto&) { p.video->box[0] = -0.99; }, true},
      {"too wide", [](Pair& p, auto&) { p.video->box[1] = 0.2; }, false},
      {"too narrow", [](Pair& p, auto&) { p.video->box[1] = 0.04; }, false},
      {"class without aspect limits",
       [](Pair& p, auto&) {
         p.system->className = "car";
       },
       false},
      {"another video track 0.1 away",
       [](Pair& p, auto& videos) {
         // The pair's own video track is in the list as well and must not count as its neighbour;
         // id 99 marks the copy as another track.
         auto near = std::make_shared<Track>(*p.video);
         near->id = 99;
         near->state[0] += 0.1;
         videos.push_back(near);
       },
       false},
      {"another video track 0.3 away",
       [](Pair& p, auto& videos) {
         auto far = std::make_shared<Track>(*p.video);
         far->id = 99;
         far->state[2] += 0.3;
         videos.push_back(far);
       },
       true},
      {"radar only", [](Pair& p, auto&) { p.system->pruneSensorTracksByIdx(Source::Video, 1); }, false},
  };
  DatagramListener listener("/tmp/autocalibration.sock");
  const AutocalibrationHandler handler(config());
  for (const auto& c : cases) {
    // Built anew for each case, since the changes write through shared pointers. That is also why
    // a change to p.video shows in the list of video tracks.
    Pair pair = qualifying(1);
    std::vector<std::shared_ptr<Track>> videos = {pair.video};
    c.change(pair, videos);
    handler.handleUpdate({pair.system}, videos, 1);
    // When the only object is ruled out, no datagram goes out at all, not one with an empty list.
    EXPECT_EQ(listener.received().size(), c.sent ? 1u : 0u) << c.label;
  }
}

}  // namespace
