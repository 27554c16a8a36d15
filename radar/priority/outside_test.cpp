// Outside scenewatch (this program's path lacks the name) neither the
// autocalibration nor the annotation output sends anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "ovk/sys/testing/TestSupport.h"
#include "radar/autocalibration/AutocalibrationHandler.h"
#include "radar/datagram/testing/DatagramListener.h"
#include "radar/priority/DetectionPriority.h"

namespace {

using namespace scw::RadarVideoFusion;

TEST(OutsideScenewatch, NothingIsSent) {
  char self[PATH_MAX];
  // readlink does not end the text with a null byte, so the string below is built from the
  // returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  if (std::string(self, n).find("scenewatch") != std::string::npos) GTEST_SKIP() << "built under a scenewatch path";

  ovk::testing::TempDeviceRoot root;
  std::filesystem::create_directories(root.at("/tmp"));
  // Both listeners are bound before anything could be sent. Without them, silence would prove
  // nothing.
  radar_datagram_testing::DatagramListener calibration("/tmp/autocalibration.sock");
  radar_datagram_testing::DatagramListener annotation("/tmp/vod_annotation");

  Config config;
  // The limits are wide open, so the track pair qualifies: its box measures 0.1 by 0.2, and the
  // ratio lies within 0 to 1e9 whichever way it is taken.
  config.moduleConfig.autocalibrationEdgeLimit = 1.0;
  config.moduleConfig.autocalibrationVideoNearLimit = 0.0;
  config.moduleConfig.autocalibrationAspectLimits = {{"human", {0.0, 1e9}}};
  config.priorityConfig.autoAnnotationEnabled = true;
  auto video = std::make_shared<Track>(Vector6::Zero(), Matrix6::Identity(), 1.0, 1, Source::Video,
                                       CoordinateSystem::Camera, "human", 1, "unknown", 0, "unknown", 0, "unknown", 0);
  video->box = Eigen::Vector4d(0, 0.1, 0, 0.2);
  // A copy, so that changing its source leaves the video track as it is. It keeps the box and the
  // id 1, which is the radar id expected below.
  auto radar = std::make_shared<Track>(*video);
  radar->source = Source::Radar;
  auto fused = std::make_shared<SystemTrack>(video, 1);
  fused->updateState(radar);

  const AutocalibrationHandler handler(config);
  EXPECT_FALSE(handler.isEnabled());
  handler.handleUpdate({fused}, {video}, 1);
  // The same pair is sent from inside scenewatch.
  CalibrationPayload payload;
  handler.handleSystemTrack(*fused, {video}, payload);
  // One entry shows that the pair passes every limit, so the silence of handleUpdate comes from
  // the disabled sender and not from a rejected pair.
  EXPECT_EQ(payload.data.size(), 1u);

  DetectionPriority priority(config);
  priority.evaluateTrack(*fused);
  // The radar id is noted as announced even though the sender is disabled.
  EXPECT_EQ(fused->annotatedRadarIds, std::vector<int32_t>{1});

  // Checked last, when both outputs have had their chance to send.
  EXPECT_TRUE(calibration.received().empty());
  EXPECT_TRUE(annotation.received().empty());
}

}  // namespace
