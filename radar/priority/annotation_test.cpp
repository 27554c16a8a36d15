// The annotation datagrams, sent from a program whose path contains
// "scenewatch" to a listener under DEVICE_ROOT.
#include <gtest/gtest.h>

#include <filesystem>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "radar/datagram/testing/DatagramListener.h"
#include "radar/priority/DetectionPriority.h"

namespace {

using namespace scw::RadarVideoFusion;

// Makes one sensor track for the source, with zero state and a box that is the same for every
// call. The box values are written exactly as the expected JSON prints them, with 1e-05 there to
// bring in the exponent form.
std::shared_ptr<Track> sensor(Source source, int id) {
  auto track = std::make_shared<Track>(Vector6::Zero(), Matrix6::Identity(), 100.0, id, source,
                                       CoordinateSystem::Camera, "car", 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  track->box = Eigen::Vector4d(-0.25, 1e-05, 0.5, 0.125);
  return track;
}

// Lines other than those of the scene conditions, whose services are absent here.
std::vector<std::string> outputLines(const ovk::log::CaptureForTest& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // rfind with position 0 matches only at the start of the line, so a line that merely mentions
    // the prefix further on is kept.
    if (line.text.rfind("SceneConditions: ", 0) != 0) lines.push_back(line.text);
  }
  return lines;
}

class AnnotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener's socket file is created in this directory, so it has to exist first.
    std::filesystem::create_directories(root.at("/tmp"));
    // The last six digits are 999999 on purpose: the expected timestamp ends in 123, so
    // milliseconds are cut off and not rounded up to 124.
    clock.setSystemTime(ovk::clock::SystemTime(std::chrono::nanoseconds(1700000000123999999LL)));
  }
  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
};

TEST_F(AnnotationTest, FormatsBoxesInTheGeneralFormat) {
  // Six significant digits are kept: 1234567.0 becomes 1.23457e+06.
  EXPECT_EQ(VODAnnotation::formatAnnotation(12, "human", Eigen::Vector4d(-0.25, 1e-05, 0.5, 1234567.0), 99),
            R"({"id":12,"type":"human","bbox":[-0.25,1e-05,0.5,1.23457e+06],"timestamp":99})");
}

TEST_F(AnnotationTest, AnnouncesEachRadarTrackOnce) {
  ASSERT_TRUE(VODAnnotation::VODAnnotationClient::getInstance().isEnabled());
  Config config;
  config.priorityConfig.autoAnnotationEnabled = true;
  DetectionPriority priority(config);
  // Video id 1, radar id 7 and system id 3 all differ, which shows whose id goes out.
  auto fused = std::make_shared<SystemTrack>(sensor(Source::Video, 1), 3);
  fused->updateState(sensor(Source::Radar, 7));

  // Radar id 7 counts as announced from here on, although nobody listened. The listener opened
  // below therefore gets nothing for this track.
  priority.evaluateTrack(*fused);  // no listener: silent
  EXPECT_EQ(outputLines(log), std::vector<std::string>{});

  auto other = std::make_shared<SystemTrack>(sensor(Source::Video, 2), 4);
  other->updateState(sensor(Source::Radar, 8));
  radar_datagram_testing::DatagramListener listener("/tmp/vod_annotation");
  priority.evaluateTrack(*fused);
  priority.evaluateTrack(*other);
  // The second evaluation of the same track must not add a second datagram for id 8.
  priority.evaluateTrack(*other);
  EXPECT_EQ(listener.received(),
            std::vector<std::string>{
                R"({"id":8,"type":"car","bbox":[-0.25,1e-05,0.5,0.125],"timestamp":1700000000123})"});
  EXPECT_EQ(outputLines(log), std::vector<std::string>{});
}

}  // namespace
