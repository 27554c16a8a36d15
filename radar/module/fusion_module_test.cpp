// The fusion module's cycle and update step on a manual steady clock, with
// tracks in camera coordinates (identical covariances 0.01 give a gating
// distance of |du| / 0.1414).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "radar/model/testing/StateTesting.h"
#include "radar/module/FusionModule.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_model_testing::vec;
using Tracks = std::vector<std::shared_ptr<Track>>;

// With the file's covariances the gate of 3.0 lets an offset of about 0.42 pass (3.0 x 0.1414).
// The tests therefore use 0.01 for two tracks that are one object (distance 0.07) and 5.0 for a
// jump that must fail (distance about 35). Changing either number moves that border under all of
// them.
Config config() {
  Config c;
  c.moduleConfig.useJVA = true;
  c.moduleConfig.gatingDistance = 3.0;
  c.moduleConfig.positionGatingDistance = 3.0;
  c.moduleConfig.systemTrackConfirmationLimitUpper = 0.95;
  c.moduleConfig.systemTrackConfirmationLimitLower = 0.7;
  c.moduleConfig.gainNegative = {0.001, 0.001};  // would change the windows if it were applied
  return c;
}

// The covariance is the same for both sources, which is what makes the distance depend on u alone.
// A test that needs a certain age or gain sets creationTime or trackProbabilityGain on the
// returned track before handing it over.
std::shared_ptr<Track> sensor(Source source, int id, double u, double time,
                              const std::string& cls = "human") {
  auto track =
      std::make_shared<Track>(vec(u, 0, 0, 0, 20, 0), Matrix6::Identity() * 0.01, time, id, source,
                              CoordinateSystem::Camera, cls, 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  track->box = Eigen::Vector4d(u - 0.05, 0.1, 0.0, 0.2);
  track->trackProbabilityGain = 2.0;
  return track;
}

// The list must not be empty, because its first track is dereferenced to build the system track.
// The others are folded in through updateState, so a video and a radar track given together come
// out as one fused system track. The id is chosen by the caller and draws nothing from a module's
// generator.
std::shared_ptr<SystemTrack> systemOf(std::initializer_list<std::shared_ptr<Track>> tracks, int id) {
  auto system = std::make_shared<SystemTrack>(*tracks.begin(), id);
  for (auto it = tracks.begin() + 1; it != tracks.end(); ++it) system->updateState(*it);
  return system;
}

// The lookup uses at, so the system track must have an entry for the source even when it holds no
// track of it; a missing entry would throw instead of giving an empty list.
std::vector<int> idsOf(const SystemTrack& system, Source source) {
  std::vector<int> ids;
  for (const auto& held : system.sensorTracks.at(source)) ids.push_back(held.first);
  return ids;
}

class FusionModuleTest : public ::testing::Test {
 protected:
  // Seconds of the manual steady clock, as the module reads it.
  double clockSeconds() const {
    // The integer division drops everything below a microsecond before the conversion to double:
    // 2500000999 ns becomes 2500000 us and then 2.5 s. Tests compare this value with module.now
    // for equality, so rounding it differently would break them.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch())
            .count();
    return static_cast<double>(ns / 1000) / 1e6;
  }

  // Must stay declared before t0, whose initializer already reads the clock; members are
  // initialized in the order of their declaration.
  ovk::clock::ManualClockForTest clock;
  double t0 = clockSeconds() + 100.0;  // scenes ahead of the clock keep their own time
};

// Covers both sides of the clock. A scene 2 s old is lifted to the clock, and its track's
// timestamp with it, as seen through the caller's own vector. A scene 1 s ahead is left at its own
// time. The second scene carries the same id, so it refreshes the one system track and moves it to
// the later time.
TEST_F(FusionModuleTest, SceneBehindTheClockRunsAtTheClock) {
  FusionModule module(config());
  clock.advance(std::chrono::milliseconds(2500));
  const double at = clockSeconds();
  Tracks behind{sensor(Source::Video, 1, 0.0, at - 2.0)};
  module.cycle(Source::Video, at - 2.0, behind);
  EXPECT_DOUBLE_EQ(module.now, at);
  EXPECT_DOUBLE_EQ(behind[0]->timestamp, at);
  Tracks ahead{sensor(Source::Video, 1, 0.0, at + 1.0)};
  module.cycle(Source::Video, at + 1.0, ahead);
  EXPECT_DOUBLE_EQ(module.now, at + 1.0);
  ASSERT_EQ(module.systemTracks.size(), 1u);
  EXPECT_DOUBLE_EQ(module.systemTracks[0]->timestamp, at + 1.0);
}

TEST(TicksConversion, TruncatesTowardZeroAndSaturatesOutsideSixtyFourBits) {
  const double nan = std::nan("");
  // The rows sit on both sides of each border. -2000000.5 gives -2000000, where rounding down
  // would give -2000001. 9.2e18 still fits below the largest 64-bit value of about 9.223e18, while
  // 9.3e18 does not. 1e300 x 1e9 overflows even a double and becomes infinity before it is
  // saturated, whereas -1e300 x 1e6 is still a finite number.
  const struct {
    double seconds, perSecond;
    int64_t ticks;
  } cases[] = {
      {1.5, 1e9, 1500000000},
      {-2.0000005, 1e6, -2000000},
      {1234.5678919, 1e6, 1234567891},
      {9.2e9, 1e9, 9200000000000000000},
      {9.3e9, 1e9, std::numeric_limits<int64_t>::max()},
      {1e300, 1e9, std::numeric_limits<int64_t>::max()},
      {-1e300, 1e6, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::infinity(), 1e6, std::numeric_limits<int64_t>::max()},
      {nan, 1e9, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toTicks(c.seconds, c.perSecond), c.ticks) << c.seconds << " x " << c.perSecond;
  }
}

// The autocalibration hand-over takes the scene time in nanoseconds; a time
// past the 64-bit range must not be an undefined conversion.
TEST_F(FusionModuleTest, RadarSceneTimesBeyondTheNanosecondRangeStillCycle) {
  // 1e11 s are 1e20 ns, beyond the 64-bit limit of about 9.2e18, so both times take the saturating
  // path. The module's own time stays a double and must come through unchanged. Clearing after
  // each round makes the count of one belong to that round's track.
  FusionModule module(config());
  for (const double time : {1e11, 1e300}) {
    Tracks radar{sensor(Source::Radar, 1, 0.0, time)};
    module.cycle(Source::Radar, time, radar);
    ASSERT_EQ(module.systemTracks.size(), 1u) << time;
    EXPECT_EQ(module.now, time);
    module.clear();
  }
  // Nothing is asserted after this call; the test only requires that it returns without throwing.
  module.handleAutocalibration(Source::Radar, std::nan(""));
}

// Five sensor tracks arrive in three scenes but only three system tracks may result, since the
// second video scene repeats the ids of the first and refreshes them. The radar track shares id 1
// with a video track, yet the nearest video track is 5.0 away, far outside the gate, so id and
// source together tell tracks apart. The stored scenes are kept per source: the radar cycle leaves
// the two video tracks in place.
TEST_F(FusionModuleTest, OneSystemTrackPerSourceAndIdWithIdsFromOne) {
  FusionModule module(config());
  Tracks video{sensor(Source::Video, 1, 0.0, t0), sensor(Source::Video, 2, 5.0, t0)};
  module.cycle(Source::Video, t0, video);
  Tracks again{sensor(Source::Video, 1, 0.0, t0 + 0.1), sensor(Source::Video, 2, 5.0, t0 + 0.1)};
  module.cycle(Source::Video, t0 + 0.1, again);
  // The same id from the radar, far from every video track: a track of its own.
  Tracks radar{sensor(Source::Radar, 1, -5.0, t0 + 0.2)};
  module.cycle(Source::Radar, t0 + 0.2, radar);
  ASSERT_EQ(module.systemTracks.size(), 3u);
  EXPECT_EQ(module.systemTracks[0]->id, 1);
  EXPECT_EQ(module.systemTracks[1]->id, 2);
  EXPECT_EQ(module.systemTracks[2]->id, 3);
  EXPECT_EQ(idsOf(*module.systemTracks[2], Source::Radar), std::vector<int>{1});
  EXPECT_EQ(module.lastSensorTracks.at(Source::Radar).size(), 1u);
  EXPECT_EQ(module.lastSensorTracks.at(Source::Video).size(), 2u);
}

// A scene without tracks still does work: it predicts the system track to the scene time and
// replaces the stored video scene with an empty one. At 0.5 s the only sensor track is pruned, and
// the system track goes with it because it holds nothing else.
TEST_F(FusionModuleTest, EmptyScenesCoastPruneAndDelete) {
  FusionModule module(config());
  Tracks video{sensor(Source::Video, 1, 0.0, t0)};
  module.cycle(Source::Video, t0, video);
  Tracks none;
  module.cycle(Source::Video, t0 + 0.3, none);
  ASSERT_EQ(module.systemTracks.size(), 1u);
  EXPECT_DOUBLE_EQ(module.systemTracks[0]->timestamp, t0 + 0.3);
  EXPECT_TRUE(module.lastSensorTracks.at(Source::Video).empty());
  module.cycle(Source::Video, t0 + 0.5, none);  // coasted 0.5 s
  EXPECT_TRUE(module.systemTracks.empty());
}

// One sensor delivering late (its thread behind the other's) must not cost
// its tracks: a person that sensor reports every 0.2 s, whose scenes reach
// the module 0.6 s after the other sensor's, keeps one system track and its
// id. A sensor that stops delivering loses its tracks once the other's
// scenes have gone a second past them; a track its own sensor no longer
// reports goes after 0.5 s, as before.
TEST_F(FusionModuleTest, ASensorBehindTheOtherKeepsItsTracks) {
  // Both sources take the late role, because the rule for the silent source must not depend on
  // which sensor it is.
  for (const Source late : {Source::Video, Source::Radar}) {
    const Source other = late == Source::Video ? Source::Radar : Source::Video;
    SCOPED_TRACE(late == Source::Video ? "video behind" : "radar behind");
    FusionModule module(config());
    Tracks first{sensor(late, 1, 0.0, t0)};
    module.cycle(late, t0, first);
    ASSERT_EQ(module.systemTracks.size(), 1u);
    const int id = module.systemTracks[0]->id;
    // The other sensor sees nobody; its scenes of 0.2 to 0.8 s come first.
    for (int k = 1; k <= 4; ++k) {
      Tracks none;
      module.cycle(other, t0 + 0.2 * k, none);
    }
    // These scenes carry times the other sensor has already passed. The same id must refresh the
    // existing system track; a deletion followed by a new start would keep the count at one but
    // change the id, which is why both are checked.
    for (int k = 1; k <= 4; ++k) {
      Tracks behind{sensor(late, 1, 0.0, t0 + 0.2 * k)};
      module.cycle(late, t0 + 0.2 * k, behind);
      ASSERT_EQ(module.systemTracks.size(), 1u) << "after the late scene " << k;
      EXPECT_EQ(module.systemTracks[0]->id, id) << "after the late scene " << k;
    }
    // Silent from 0.8 s on: kept through the other sensor's scenes until
    // they are a second past its last.
    for (int k = 5; k <= 8; ++k) {
      Tracks none;
      module.cycle(other, t0 + 0.2 * k, none);
      EXPECT_EQ(module.systemTracks.size(), 1u) << "at " << 0.2 * k << " s";
    }
    Tracks none;
    // The late source's last scene was at 0.8 s, so 1.9 s puts the other sensor 1.1 s past it. The
    // loop before ended at 1.6 s, only 0.8 s past. Stepping to 1.8 s would land on the limit
    // itself, where rounding of the times could decide the result.
    module.cycle(other, t0 + 1.9, none);
    EXPECT_TRUE(module.systemTracks.empty());
  }
}

// The window holds five values and its mean is compared with the upper limit of 0.95. After four
// refreshes one starting value of 0.5 is still in it, so the mean can reach at most (4 x 1 + 0.5)
// / 5 = 0.9. The fifth refresh pushes that value out and the mean rises to about 0.9995. The gain
// of 1000 brings each refreshed value close to 1, and the step of 0.1 s stays well below the
// coasting limit.
TEST_F(FusionModuleTest, ConfirmedAtTheFifthRefresh) {
  FusionModule module(config());
  double t = t0;
  auto refresh = [&] {
    Tracks video{sensor(Source::Video, 1, 0.0, t)};
    video[0]->trackProbabilityGain = 1000.0;
    module.cycle(Source::Video, t, video);
    t += 0.1;
  };
  refresh();  // starts the system track, window untouched
  for (int i = 1; i <= 4; ++i) refresh();
  ASSERT_EQ(module.systemTracks.size(), 1u);
  EXPECT_NEAR(module.systemTracks[0]->getTrackProbability(), 0.8995, 1e-4);
  EXPECT_FALSE(module.systemTracks[0]->isConfirmed);
  refresh();
  EXPECT_NEAR(module.systemTracks[0]->getTrackProbability(), 0.9995, 1e-4);
  EXPECT_TRUE(module.systemTracks[0]->isConfirmed);
}

TEST_F(FusionModuleTest, ConfirmationHysteresis) {
  struct Case {
    double mean;
    bool wasConfirmed;
    bool confirmed;
  };
  // Limits and means exact in binary, so the edges are the edges.
  const Case cases[] = {{0.75, false, false},
                        {0.875, false, true},
                        {0.625, true, true},
                        {0.5, true, false},
                        {0.625, false, false}};
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.moduleConfig.systemTrackConfirmationLimitUpper = 0.75;
    cfg.moduleConfig.systemTrackConfirmationLimitLower = 0.5;
    FusionModule module(cfg);
    auto system = systemOf({sensor(Source::Video, 1, 0.0, t0)}, 1);
    // Five equal values make the mean that value itself, so management sees exactly the number in
    // the table.
    system->trackProbabilities.assign(5, c.mean);
    system->isConfirmed = c.wasConfirmed;
    module.systemTracks.push_back(system);
    module.management(Source::Video);
    EXPECT_EQ(system->isConfirmed, c.confirmed) << c.mean << " " << c.wasConfirmed;
  }
}

TEST_F(FusionModuleTest, RadarCycleBeforeAnyVideoCycle) {
  FusionModule module(config());
  Tracks radar{sensor(Source::Radar, 4, 0.0, t0)};
  module.cycle(Source::Radar, t0, radar);
  ASSERT_EQ(module.systemTracks.size(), 1u);
  // The at call would throw if the video entry did not exist, so this also checks that both
  // sources have an entry before their first scene.
  EXPECT_TRUE(module.lastSensorTracks.at(Source::Video).empty());
}

// Radar track 5 sits in the fused system track 1 and alone in system track 2. When a radar track
// may belong to several system tracks, management drops the radar-only copy and leaves 1 and 3;
// radar 6 is held nowhere else and stays. With the option off no such search is made and all three
// remain.
TEST_F(FusionModuleTest, RadarToMultipleDedupe) {
  for (const bool allow : {true, false}) {
    Config cfg = config();
    cfg.moduleConfig.allowRadarToMultiple = allow;
    FusionModule module(cfg);
    module.systemTracks.push_back(
        systemOf({sensor(Source::Video, 1, 0.0, t0), sensor(Source::Radar, 5, 0.0, t0)}, 1));
    module.systemTracks.push_back(systemOf({sensor(Source::Radar, 5, 0.0, t0)}, 2));
    module.systemTracks.push_back(systemOf({sensor(Source::Radar, 6, 3.0, t0)}, 3));
    module.management(Source::Video);
    std::vector<int> ids;
    for (const auto& s : module.systemTracks) ids.push_back(s->id);
    EXPECT_EQ(ids, allow ? std::vector<int>({1, 3}) : std::vector<int>({1, 2, 3})) << allow;
  }
}

// The first scene draws ids 1 and 2, so the track started after clear must get 3 although the
// sensor reports id 1 again. Restarting the count would give a new object the id of a forgotten
// one. The stored scenes are emptied, but their entries must stay, or the at call would throw.
TEST_F(FusionModuleTest, IdsContinueAfterClear) {
  FusionModule module(config());
  Tracks video{sensor(Source::Video, 1, 0.0, t0), sensor(Source::Video, 2, 5.0, t0)};
  module.cycle(Source::Video, t0, video);
  module.clear();
  EXPECT_TRUE(module.systemTracks.empty());
  EXPECT_TRUE(module.lastSensorTracks.at(Source::Video).empty());
  Tracks again{sensor(Source::Video, 1, 0.0, t0 + 0.1)};
  module.cycle(Source::Video, t0 + 0.1, again);
  ASSERT_EQ(module.systemTracks.size(), 1u);
  EXPECT_EQ(module.systemTracks[0]->id, 3);
}

// Each module has its own counter, so the newer module starts at 1 whatever the older one has
// drawn. Only the shared pointer moves from one to the other.
TEST(ObjectIdGenerator, LatestModuleOwnsTheGenerator) {
  FusionModule first(config());
  FusionModule second(config());
  EXPECT_EQ(ObjectIdGenerator::instance, &second.idGenerator);
  EXPECT_EQ(ObjectIdGenerator::instance->next(), 1);
  EXPECT_EQ(ObjectIdGenerator::instance->next(), 2);
}

TEST_F(FusionModuleTest, AModuleOutlivingANewerOneKeepsDrawingIds) {
  FusionModule older(config());
  { FusionModule newer(config()); }
  // The pointer becomes null and does not fall back to the older module. That module can still
  // start tracks because it draws from its own idGenerator member and not through the pointer;
  // going through it would dereference null here.
  EXPECT_EQ(ObjectIdGenerator::instance, nullptr);
  Tracks video{sensor(Source::Video, 1, 0.0, t0)};
  older.cycle(Source::Video, t0, video);
  ASSERT_EQ(older.systemTracks.size(), 1u);
  EXPECT_EQ(older.systemTracks[0]->id, 1);
}

TEST_F(FusionModuleTest, TooManyTracksSkipTheAssociationOnly) {
  ovk::log::CaptureForTest log;
  FusionModule module(config());
  Tracks first;
  // 513 is one more than the 512 the associator accepts. The tracks stand 10.0 apart, a distance
  // of about 70, so none of them can be taken for its neighbour.
  for (int i = 0; i < 513; ++i) first.push_back(sensor(Source::Video, i + 1, i * 10.0, t0));
  module.cycle(Source::Video, t0, first);
  for (int k = 1; k <= 2; ++k) {
    Tracks newcomer{sensor(Source::Video, 1000, -50.0, t0 + 0.1 * k)};
    ASSERT_NO_THROW(module.cycle(Source::Video, t0 + 0.1 * k, newcomer));
  }
  // The newcomer started one system track and was refreshed in it after.
  EXPECT_EQ(module.systemTracks.size(), 514u);
  EXPECT_NEAR(module.systemTracks.back()->sensorTracks.at(Source::Video).at(1000)->timestamp, t0 + 0.2, 1e-9);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);  // once, not per cycle
  EXPECT_EQ(lines[0].text,
            "Track association skipped: One of the JVA costMatrix dimensions was too big (>512)\n");
  // Once the others have coasted out, associations run again.
  Tracks video{sensor(Source::Video, 1000, -50.0, t0 + 0.8)};
  // The 513 others were last seen at t0 and have coasted 0.8 s, so this cycle deletes them. The
  // newcomer has a gap of 0.6 s, also above the 0.5 s limit, but it is refreshed before the
  // pruning runs and survives. The radar track at the same place can then only join it through a
  // working association.
  module.cycle(Source::Video, t0 + 0.8, video);
  Tracks radar{sensor(Source::Radar, 7, -50.0, t0 + 0.8)};
  module.cycle(Source::Radar, t0 + 0.8, radar);
  ASSERT_EQ(module.systemTracks.size(), 1u);
  EXPECT_TRUE(module.systemTracks[0]->hasTracks(Source::Radar));
}

// --- the update step ---

TEST_F(FusionModuleTest, VideoOnlyTracksNeverSplit) {
  FusionModule module(config());
  auto system = systemOf({sensor(Source::Video, 1, 0.0, t0)}, 1);
  module.systemTracks.push_back(system);
  // The jump of 5.0 is far outside the gate, yet there is no radar side to disagree with, so the
  // system track follows its single video track to the new place.
  module.update(Source::Video, {sensor(Source::Video, 1, 5.0, t0)});
  ASSERT_EQ(module.systemTracks.size(), 1u);
  EXPECT_EQ(idsOf(*system, Source::Video), std::vector<int>{1});
  EXPECT_NEAR(system->state[0], 5.0, 1e-9);
}

// The side that has been in the system track longer goes; on equal ages the
// side whose new version failed the gate.
TEST_F(FusionModuleTest, FailingFusedPairPrunesTheOlderSide) {
  struct Case {
    Source failing;
    double videoAge, radarAge;
    Source kept;  // the side left in the system track
  };
  // In the first row radar jumps away, but video has been there for 3 s against 1 s, so video
  // leaves and the failed radar track stays. In the third row the ages are equal and the failed
  // radar side leaves.
  const Case cases[] = {
      {Source::Radar, 3.0, 1.0, Source::Radar}, {Source::Radar, 1.0, 3.0, Source::Video},
      {Source::Radar, 2.0, 2.0, Source::Video}, {Source::Video, 1.0, 3.0, Source::Video},
      {Source::Video, 3.0, 1.0, Source::Radar}, {Source::Video, 2.0, 2.0, Source::Radar},
  };
  for (const auto& c : cases) {
    FusionModule module(config());
    auto video = sensor(Source::Video, 1, 0.0, t0);
    auto radar = sensor(Source::Radar, 2, 0.0, t0);
    video->creationTime = t0 - c.videoAge;
    radar->creationTime = t0 - c.radarAge;
    auto system = systemOf({video, radar}, 1);
    module.systemTracks.push_back(system);
    // The id must be the one already held, 1 for video and 2 for radar, or the track would count
    // as new and no gate check of the pair would take place. At 5.0 a split radar track is also
    // too far away for the association to take it straight back.
    module.update(c.failing, {sensor(c.failing, c.failing == Source::Video ? 1 : 2, 5.0, t0)});
    const Source other = c.kept == Source::Video ? Source::Radar : Source::Video;
    EXPECT_TRUE(system->hasTracks(c.kept)) << static_cast<int>(c.failing) << " " << c.videoAge;
    EXPECT_FALSE(system->hasTracks(other)) << static_cast<int>(c.failing) << " " << c.videoAge;
  }
}

TEST_F(FusionModuleTest, TwoVideoTracksOneRadarSplitsTheFailingVideoTrack) {
  // With two video tracks the failing one can leave and still leave a fused pair, so age plays no
  // part: video 2 goes at 0.5 s as well as at 5.0 s, and video 1 and radar 3 stay together.
  for (const double oldAge : {0.5, 5.0}) {
    FusionModule module(config());
    auto v1 = sensor(Source::Video, 1, 0.0, t0);
    auto v2 = sensor(Source::Video, 2, 0.01, t0);
    v2->creationTime = t0 - oldAge;
    auto system = systemOf({v1, v2, sensor(Source::Radar, 3, 0.0, t0)}, 1);
    module.systemTracks.push_back(system);
    module.update(Source::Video, {sensor(Source::Video, 1, 0.0, t0), sensor(Source::Video, 2, 5.0, t0)});
    EXPECT_EQ(idsOf(*system, Source::Video), std::vector<int>{1}) << oldAge;
    EXPECT_EQ(idsOf(*system, Source::Radar), std::vector<int>{3}) << oldAge;
  }
}

TEST_F(FusionModuleTest, ClassMismatchSplitsOnlyWhenRemoved) {
  for (const bool remove : {false, true}) {
    Config cfg = config();
    cfg.moduleConfig.removeClassMismatches = remove;
    FusionModule module(cfg);
    // Equally old sides: the failing radar side goes.
    auto system = systemOf({sensor(Source::Video, 1, 0.0, t0), sensor(Source::Radar, 2, 0.0, t0)}, 1);
    module.systemTracks.push_back(system);
    // The position is unchanged, so the distance is zero and the class, car against human, is the
    // only thing that can cause a split.
    module.update(Source::Radar, {sensor(Source::Radar, 2, 0.0, t0, "car")});
    // A split radar track still gates, so the association takes it back in
    // the same call: the split shows as a second window update.
    EXPECT_TRUE(system->hasTracks(Source::Video)) << remove;
    EXPECT_TRUE(system->hasTracks(Source::Radar)) << remove;
    // New values enter the window at the front. One update leaves entry 1 at its starting 0.5;
    // only a second one shifts the first result there.
    EXPECT_EQ(system->trackProbabilities[1] != 0.5, remove) << remove;
  }
}

TEST_F(FusionModuleTest, MergesOnlyAfterRadarCycles) {
  for (const Source source : {Source::Video, Source::Radar}) {
    FusionModule module(config());
    auto video = sensor(Source::Video, 1, 0.0, t0);
    video->creationTime = t0 - 1.0;
    module.systemTracks.push_back(systemOf({video}, 1));
    module.systemTracks.push_back(systemOf({sensor(Source::Radar, 2, 0.01, t0)}, 2));
    // The empty scene shows that merging works on the tracks already held and needs no new ones.
    // The two lie 0.01 apart, well inside the gate, so only the source of the call decides whether
    // they merge. The system track with the older video track survives and keeps its id.
    module.update(source, {});
    if (source == Source::Video) {
      EXPECT_EQ(module.systemTracks.size(), 2u);
      continue;
    }
    ASSERT_EQ(module.systemTracks.size(), 1u);
    EXPECT_EQ(module.systemTracks[0]->id, 1);
    EXPECT_EQ(idsOf(*module.systemTracks[0], Source::Radar), std::vector<int>{2});
  }
}

TEST_F(FusionModuleTest, SplitTracksAreNotMergedInTheSameCall) {
  FusionModule module(config());
  auto video = sensor(Source::Video, 1, 0.0, t0);
  video->creationTime = t0 - 1.0;
  auto radar = sensor(Source::Radar, 2, 0.0, t0);
  radar->creationTime = t0 - 3.0;
  auto fused = systemOf({video, radar}, 1);
  module.systemTracks.push_back(fused);
  // A younger radar-only track beside it that would merge with a video-only one.
  module.systemTracks.push_back(systemOf({sensor(Source::Radar, 3, 0.01, t0)}, 2));
  // Radar 2 is both the failing and the older side (3 s against 1 s), so it leaves the fused
  // track. What remains is a video-only track next to radar-only track 3 at a distance of 0.07,
  // the pair that merges in the test above. It must wait for a later call because the split
  // happened in this one.
  module.update(Source::Radar, {sensor(Source::Radar, 2, 5.0, t0), sensor(Source::Radar, 3, 0.01, t0)});
  EXPECT_EQ(module.systemTracks.size(), 2u);
  EXPECT_FALSE(fused->hasTracks(Source::Radar));
  EXPECT_TRUE(fused->hasTracks(Source::Video));
}

TEST_F(FusionModuleTest, DuplicateIdsInOneSceneTakeTheLaterTrack) {
  FusionModule module(config());
  auto system = systemOf({sensor(Source::Video, 1, 0.0, t0)}, 1);
  module.systemTracks.push_back(system);
  // The scene is looked up by id, so the second entry with id 1 replaces the first and the held
  // track ends at 0.2, not at 0.1 or a mixture of both.
  module.update(Source::Video, {sensor(Source::Video, 1, 0.1, t0), sensor(Source::Video, 1, 0.2, t0)});
  EXPECT_NEAR(system->sensorTracks.at(Source::Video).at(1)->state[0], 0.2, 1e-12);
  // The scene's object is not the one the system track keeps.
  auto incoming = sensor(Source::Video, 1, 0.3, t0);
  module.update(Source::Video, {incoming});
  EXPECT_NE(system->sensorTracks.at(Source::Video).at(1).get(), incoming.get());
}

// The system track holds only radar, so a video scene counts as a miss even though it is empty.
// The window moves one place: 0.5998 enters in front, 0.999 goes to entry 1 and the last 0.5 drops
// out. The mean becomes (0.5998 + 0.999 + 3 x 0.5) / 5 = 0.61976.
TEST_F(FusionModuleTest, WindowOfATrackTheSourceDidNotRefresh) {
  FusionModule module(config());
  auto system = systemOf({sensor(Source::Radar, 1, 0.0, t0)}, 1);
  system->trackProbabilities = {0.999, 0.5, 0.5, 0.5, 0.5};
  module.systemTracks.push_back(system);
  module.update(Source::Video, {});
  ASSERT_EQ(system->trackProbabilities.size(), 5u);
  EXPECT_NEAR(system->trackProbabilities[0], 0.5998, 1e-12);
  EXPECT_DOUBLE_EQ(system->trackProbabilities[1], 0.999);
  EXPECT_NEAR(system->getTrackProbability(), 0.61976, 1e-5);
}

}  // namespace
