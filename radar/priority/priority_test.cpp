// Detection priority with the scene-condition stand-ins on a private bus:
// the profile tags and codes, their sticky reasons, the blocking by missed
// video frames, the annotation bookkeeping (this program sends nothing: its
// path lacks "scenewatch"), and the motion check of detector objects.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "platform/sceneservices/SceneServices.h"
#include "radar/priority/DetectionPriority.h"

namespace {

using namespace scw::RadarVideoFusion;
using Tags = std::set<std::string>;

// The limits the cases are built around. The default track made below is 5 s old, has not moved,
// stands at range 20 and has a box height of 0.28, so it crosses none of them. Each case then
// pushes one or two values over a limit.
Config config() {
  Config c;
  c.priorityConfig.kinetHeightFractionLimit = 0.05f;
  c.priorityConfig.vodHeightFractionLimit = 0.05f;
  c.priorityConfig.longlivedLimit = 10.0;
  c.priorityConfig.travelledDistanceLimit = 0.5;
  c.priorityConfig.radarFarLimitHuman = 40.0;
  c.priorityConfig.radarFarLimitVehicle = 80.0;
  // The low limit holds back the travelled reason, the high limit the long-lived one. Both are
  // compared with "more than", so 1 and 3 misses still pass.
  c.priorityConfig.nVideoFramesMissedLimitLow = 1;
  c.priorityConfig.nVideoFramesMissedLimitHigh = 3;
  c.priorityConfig.autoAnnotationEnabled = true;
  c.moduleConfig.trackedOdMotionAnalyzerMaxHistoryLength = 20;
  // Fewer than 3 points never count as motion, and at most 20 are kept.
  c.moduleConfig.trackedOdMotionAnalyzerMinHistoryLength = 3;
  c.moduleConfig.trackedOdMotionAnalyzerDistanceThreshold = 0.2;
  return c;
}

std::shared_ptr<Track> sensor(Source source, int id, const std::string& cls, double range = 20.0) {
  Vector6 state;
  // Positions sit in slots 0, 2 and 4 with the range in slot 4; the velocities between them are
  // zero. Cases move a track by writing slot 0 or 2.
  state << 0.0, 0, 0.0, 0, range, 0;
  auto track = std::make_shared<Track>(state, Matrix6::Identity(), 100.0, id, source, CoordinateSystem::Camera, cls,
                                       0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  track->box = Eigen::Vector4d(-0.1, 0.2, -0.14, 0.28);  // half-height 0.14
  return track;
}

// A confirmed track that started inside the image at 100 s, now at 105 s.
std::shared_ptr<SystemTrack> systemTrack(bool video, bool radar, const std::string& cls = "human", double range = 20.0) {
  // The sensor ids are fixed, 1 for video and 7 for radar, and the cases rely on them when they
  // remove the radar track or check the announced ids.
  auto first = video ? sensor(Source::Video, 1, cls, range) : sensor(Source::Radar, 7, cls, range);
  auto st = std::make_shared<SystemTrack>(first, 3);
  if (video && radar) st->updateState(sensor(Source::Radar, 7, cls, range));
  // A system track is built from a sensor track, so one without any starts with radar and then
  // loses it.
  if (!video && !radar) st->pruneSensorTracksByIdx(Source::Radar, 7);
  st->isConfirmed = true;
  // The sensor track began at 100.0, so the age is 5 s, half of the long-lived limit of 10. Cases
  // that want an older track overwrite this timestamp.
  st->timestamp = 105.0;
  return st;
}

class DetectionPriorityTest : public ::testing::Test {
 protected:
  // The bus is declared before the services because they are started on it; members are destroyed
  // in reverse order, so the services go first.
  regionalsettings::PrivateBus bus;
  // Daylight together with the default SNR values makes good video conditions, under which a
  // radar-only track counts as missed by video.
  std::unique_ptr<sceneservices::SceneService> optics = sceneservices::SceneService::startOptics(bus, "day");
  std::unique_ptr<sceneservices::SceneService> snr = sceneservices::SceneService::startSnr(bus);
  ovk::log::CaptureForTest log;
};

TEST_F(DetectionPriorityTest, TagsAndCodes) {
  struct Case {
    const char* label;
    // Builds a fresh track for each case, since evaluateTrack writes sticky reasons and the miss
    // count into it.
    std::function<std::shared_ptr<SystemTrack>()> make;
    Tags first;
    std::function<void(SystemTrack&)> later;  // then evaluated again
    Tags second;
  };
  const auto nothing = [](SystemTrack&) {};
  // The number in each set is a sum of reasons: 1 for a confirmed fused track, 2 for too small for
  // video, 4 for beyond the radar, 16 for long-lived and 32 for travelled. Any reason brings
  // "automatic"; "0" comes without it.
  const Case cases[] = {
      {"unconfirmed fused",
       [] {
         auto st = systemTrack(true, true);
         // Having both sensors still gives both profile tags, but without confirmation there is no
         // reason code.
         st->isConfirmed = false;
         return st;
       },
       {"0", "maximizeDetections", "minimizeFalseAlarms"}, nothing,
       {"0", "maximizeDetections", "minimizeFalseAlarms"}},
      {"confirmed fused stays automatic after losing radar", [] { return systemTrack(true, true); },
       {"1", "automatic", "maximizeDetections", "minimizeFalseAlarms"},
       [](SystemTrack& st) { st.pruneSensorTracksByIdx(Source::Radar, 7); }, {"1", "automatic", "maximizeDetections"}},
      {"radar-only too small for video, sticky",
       [] {
         auto st = systemTrack(false, true);
         // 0.04 is under the 0.05 limit. The later height of 0.5 is well over it, yet code 2 stays
         // because the reason is kept in the track.
         st->box[3] = 0.04;
         return st;
       },
       {"2", "automatic", "maximizeDetections"}, [](SystemTrack& st) { st.box[3] = 0.5; },
       {"2", "automatic", "maximizeDetections"}},
      {"radar-only of ordinary size", [] { return systemTrack(false, true); }, {"0", "maximizeDetections"}, nothing,
       {"0", "maximizeDetections"}},
      {"radar-only exactly at the long-lived limit",
       [] {
         auto st = systemTrack(false, true);
         // The age is 110 - 100 = 10, which equals the limit and is not enough; 110.01 is. The
         // second evaluation is also the second miss, still within the high limit of 3.
         st->timestamp = 110.0;
         return st;
       },
       {"0", "maximizeDetections"}, [](SystemTrack& st) { st.timestamp = 110.01; },
       {"16", "automatic", "maximizeDetections"}},
      {"radar-only travelled, blocked after more misses than the low limit",
       [] {
         auto st = systemTrack(false, true);
         // 0.6 is more than the 0.5 limit. The first evaluation counts one miss, which the low
         // limit allows, so 32 is set. The second counts two, which would block it, but the reason
         // is already kept in the track.
         st->state[0] = 0.6;  // 0.6 from its origin
         return st;
       },
       {"32", "automatic", "maximizeDetections"}, nothing, {"32", "automatic", "maximizeDetections"}},
      {"video-only human beyond the radar", [] { return systemTrack(true, false, "human", 41.0); },
       {"4", "automatic", "maximizeDetections"}, nothing, {"4", "automatic", "maximizeDetections"}},
      {"video-only human within the radar", [] { return systemTrack(true, false, "human", 39.0); },
       {"0", "maximizeDetections"}, nothing, {"0", "maximizeDetections"}},
      {"video-only car beyond the vehicle limit", [] { return systemTrack(true, false, "car", 81.0); },
       {"4", "automatic", "maximizeDetections"}, nothing, {"4", "automatic", "maximizeDetections"}},
      {"video-only animal is never beyond the radar", [] { return systemTrack(true, false, "animal", 1e9); },
       {"0", "maximizeDetections"}, nothing, {"0", "maximizeDetections"}},
      {"video-only long-lived and travelled, never blocked",
       [] {
         auto st = systemTrack(true, false);
         // Age 11 exceeds 10 and 0.6 exceeds 0.5, giving 16 + 32 = 48. The 100 misses exceed both
         // limits, yet they do not matter while video itself sees the track.
         st->timestamp = 111.0;
         st->state[2] = 0.6;
         st->videoMissCount = 100;
         return st;
       },
       {"48", "automatic", "maximizeDetections"}, nothing, {"48", "automatic", "maximizeDetections"}},
      {"no sensor tracks", [] { return systemTrack(false, false); }, {"0"}, nothing, {"0"}},
  };
  for (const auto& c : cases) {
    DetectionPriority priority(config());
    const auto st = c.make();
    EXPECT_EQ(priority.evaluateTrack(*st), c.first) << c.label;
    // Changes the same track between the two evaluations, so the second result shows which reasons
    // outlive their cause.
    c.later(*st);
    EXPECT_EQ(priority.evaluateTrack(*st), c.second) << c.label << ", again";
  }
  // With the services answering, evaluating logs nothing.
  EXPECT_TRUE(log.lines().empty());
}

// Radar-only under good video conditions counts as missed by video; more
// misses than the high limit keep a long-lived track out of "automatic".
TEST_F(DetectionPriorityTest, MissedVideoFramesBlockLongLife) {
  struct Case {
    int evaluationsBefore;
    bool longLived;
  };
  // The miss is counted before the limit is checked. After 2 earlier evaluations the deciding one
  // is miss 3, not more than 3, so the track becomes long-lived; after 3 it is miss 4 and is
  // blocked.
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    DetectionPriority priority(config());
    const auto st = systemTrack(false, true);
    // At age 5 the track has no reason yet, so these rounds only build up the miss count.
    for (int i = 0; i < c.evaluationsBefore; ++i) EXPECT_EQ(priority.evaluateTrack(*st), (Tags{"0", "maximizeDetections"}));
    st->timestamp = 111.0;
    const Tags tags = priority.evaluateTrack(*st);
    EXPECT_EQ(st->videoMissCount, c.evaluationsBefore + 1);
    EXPECT_EQ(tags.count("16"), c.longLived ? 1u : 0u) << c.evaluationsBefore;
    EXPECT_EQ(tags.count("automatic"), c.longLived ? 1u : 0u) << c.evaluationsBefore;
    // A blocked track must not get the sticky flag either, or it would turn automatic on a later
    // evaluation.
    EXPECT_EQ(st->priorityLongLived, c.longLived);
  }

  // Poor video (night, low SNR) is no miss.
  optics->setText("night");
  // Created after the switch to night, so that its first reading of the service already finds
  // night.
  DetectionPriority priority(config());
  priority.setupCamera(std::make_shared<Camera>(Eigen::Vector2i(1920, 1080), Eigen::Vector2d(0, 0),
                                                Eigen::Vector4d(0, 1, 0, 0), Eigen::Vector4d(0, 1, 0, 0),
                                                Eigen::Vector2d(0.9, 0.4), false, 4.0, 0.002));
  // All 84 values are the same, so the result does not depend on which of them applies to the
  // track. They must be set before updateSNRBlock reads them.
  snr->setValues(std::vector<double>(84, 5.0));
  priority.updateSNRBlock();
  const auto st = systemTrack(false, true);
  // Five evaluations would pass even the high limit of 3 if poor video counted as a miss.
  for (int i = 0; i < 5; ++i) priority.evaluateTrack(*st);
  EXPECT_EQ(st->videoMissCount, 0);
}

TEST_F(DetectionPriorityTest, AnnotationBookkeeping) {
  // The checks below cover what is written into the track, which happens without a working sender.
  ASSERT_FALSE(VODAnnotation::VODAnnotationClient::getInstance().isEnabled());
  Config off = config();
  off.priorityConfig.autoAnnotationEnabled = false;
  DetectionPriority silent(off);
  const auto fused = systemTrack(true, true);
  silent.evaluateTrack(*fused);
  // With the option off nothing is noted, so the same track can still be announced by the next
  // object.
  EXPECT_TRUE(fused->annotatedRadarIds.empty());
  EXPECT_EQ(fused->annotationType, "");

  DetectionPriority priority(config());
  priority.evaluateTrack(*fused);
  priority.evaluateTrack(*fused);
  EXPECT_EQ(fused->annotatedRadarIds, std::vector<int32_t>{7});
  EXPECT_EQ(fused->annotationType, "human");
  fused->updateState(sensor(Source::Radar, 2, "human"));  // a new first radar track
  priority.evaluateTrack(*fused);
  // The list keeps the order of announcement: 7 was noted earlier and stays ahead of 2.
  EXPECT_EQ(fused->annotatedRadarIds, (std::vector<int32_t>{7, 2}));

  const auto radarOnly = systemTrack(false, true);
  priority.evaluateTrack(*radarOnly);
  EXPECT_TRUE(radarOnly->annotatedRadarIds.empty());  // neither long-lived nor travelled
  // Age 11 makes the track long-lived. This is its second miss, within the high limit of 3, so it
  // is not blocked and gets announced.
  radarOnly->timestamp = 111.0;
  priority.evaluateTrack(*radarOnly);
  EXPECT_EQ(radarOnly->annotatedRadarIds, std::vector<int32_t>{7});
  // A track without video is announced as "unknown", even though its radar class is "human".
  EXPECT_EQ(radarOnly->annotationType, "unknown");
  EXPECT_TRUE(log.lines().empty());
}

// Stuck services cost one time-out per kind and second, not one per track
// and scene: each dispatch reads the SNR blocks and judges 50 confirmed
// radar-only tracks.
TEST_F(DetectionPriorityTest, StuckServicesDoNotHoldEveryDispatch) {
  // Set before the DetectionPriority is created, because its constructor already calls the
  // day/night service.
  optics->setStuck(true);
  snr->setStuck(true);
  // Time moves only through advance, so the number of retries does not depend on how long the real
  // time-outs take.
  ovk::clock::ManualClockForTest clock;
  DetectionPriority priority(config());
  std::vector<std::shared_ptr<SystemTrack>> tracks;
  for (int i = 0; i < 50; ++i) tracks.push_back(systemTrack(false, true));
  // Ten rounds of 250 ms: rounds 0, 4 and 8 start at 0, 1 and 2 s, where a new call is due. The
  // other rounds must use the last outcome.
  for (int dispatch = 0; dispatch < 10; ++dispatch) {
    priority.updateSNRBlock();
    // The tracks stay at age 5 and never move, so no reason arises however many misses gather.
    for (const auto& st : tracks) EXPECT_EQ(priority.evaluateTrack(*st), (Tags{"0", "maximizeDetections"}));
    clock.advance(std::chrono::milliseconds(250));
  }
  // 2.5 s: the constructor's call and retries at 1 s and 2 s; reads at 0, 1 and 2 s.
  EXPECT_EQ(optics->callCount(), 3u);
  EXPECT_EQ(snr->callCount(), 3u);
  EXPECT_EQ(log.count(LOG_ERR, "SceneConditions: getDayNight error: Connection timed out\n"), 3);
  EXPECT_EQ(log.count(LOG_ERR, "SNRBlock: getSNRBlock error: Connection timed out\n"), 3);
  // Three errors of each kind make six, so nothing else was logged.
  EXPECT_EQ(log.lines().size(), 6u);
  // Every failure counted as day with SNR 100: each evaluation was a miss.
  EXPECT_EQ(tracks.front()->videoMissCount, 10);
}

TEST(TrackedOdMotionAnalyzer, MovedWithinTheHistory) {
  struct Case {
    const char* label;
    std::vector<std::pair<double, double>> points;
    std::vector<bool> answers;
  };
  const Case cases[] = {
      {"first and second never", {{0, 0}, {0.5, 0}}, {false, false}},
      {"third beyond the threshold", {{0, 0}, {0.1, 0}, {0.21, 0}}, {false, false, true}},
      {"third at the threshold", {{0, 0}, {0.1, 0}, {0.2, 0}}, {false, false, false}},
      {"back where it began", {{0, 0}, {0.5, 0}, {0.0, 0.1}}, {false, false, false}},
  };
  for (const auto& c : cases) {
    // A new analyzer for each case, because all cases use id 5 and would otherwise share one
    // history.
    TrackedOdMotionAnalyzer analyzer(config());
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(analyzer.updateAndCheckMotion(5, c.points[i].first, c.points[i].second), c.answers[i]) << c.label << i;
    }
  }

  // After 21 points the oldest is dropped before the comparison.
  TrackedOdMotionAnalyzer analyzer(config());
  EXPECT_FALSE(analyzer.updateAndCheckMotion(1, -1.0, 0.0));
  EXPECT_FALSE(analyzer.updateAndCheckMotion(1, 0.0, 0.0));
  // The point at -1.0 is still the oldest, at a distance of 1.0 from the newest. The 21st point
  // below pushes it out and leaves twenty equal points with distance 0.
  for (int point = 3; point <= 20; ++point) EXPECT_TRUE(analyzer.updateAndCheckMotion(1, 0.0, 0.0)) << point;
  EXPECT_FALSE(analyzer.updateAndCheckMotion(1, 0.0, 0.0));

  // At most 1000 ids: the smallest goes, even when it is the new one.
  TrackedOdMotionAnalyzer many(config());
  for (int id = 1; id <= 1000; ++id) many.updateAndCheckMotion(id, 0, 0);
  // Id 0 would be number 1001 and is the smallest, so it is dropped at once and the other ids keep
  // their histories.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(many.updateAndCheckMotion(0, 5, 0)) << i;  // never kept
  // Only the second point of id 1, hence too few. The next call is the third, 2.0 away from the
  // first at 0.
  EXPECT_FALSE(many.updateAndCheckMotion(1, 1, 0));
  EXPECT_TRUE(many.updateAndCheckMotion(1, 2, 0));  // id 1 kept its first point
  EXPECT_FALSE(many.updateAndCheckMotion(1001, 0, 0));  // evicts id 1
  // Id 1 starts over with a single point. Had its history survived, the distance of 3 would have
  // answered true.
  EXPECT_FALSE(many.updateAndCheckMotion(1, 3, 0));
}

}  // namespace
