// Gating, class and occupancy rules, merging and tie-breaks of the track
// associator, on small scenes of tracks in camera coordinates.
#include <gtest/gtest.h>

#include <memory>

#include "ovk/sys/Log.h"
#include "radar/association/TrackAssociator.h"
#include "radar/model/testing/StateTesting.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_model_testing::vec;
using Pairs = std::vector<std::pair<int, int>>;

std::shared_ptr<Track> sensor(Source source, int id, double u, double v = 0.0, const std::string& cls = "human",
                              double time = 10.0) {
  auto track = std::make_shared<Track>(vec(u, 0, v, 0, 20, 0), Matrix6::Identity() * 0.01, time, id, source,
                                       CoordinateSystem::Camera, cls, 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  track->box = Eigen::Vector4d(u - 0.05, 0.1, v, 0.2);
  return track;
}

std::shared_ptr<SystemTrack> systemOf(std::initializer_list<std::shared_ptr<Track>> tracks, int id) {
  auto system = std::make_shared<SystemTrack>(*tracks.begin(), id);
  for (auto it = tracks.begin() + 1; it != tracks.end(); ++it) system->updateState(*it);
  return system;
}

// Full-state gating: identical covariances 0.01 give a distance of |du| / 0.1414.
Config config(bool jva = true) {
  Config c;
  c.moduleConfig.useJVA = jva;
  c.moduleConfig.gatingDistance = 3.0;
  c.moduleConfig.positionGatingDistance = 3.0;
  c.moduleConfig.velocityGatingSimilarity = 0.5;
  c.moduleConfig.velocityMinGatingLimit = 0.1;
  c.moduleConfig.stationaryBlockingMinSpeed = 10.0 / 3.6;
  c.moduleConfig.stationaryBlockingMaxUVSpeed = 0.03;
  c.moduleConfig.stationaryBlockingMinVideoAge = 3.0;
  c.priorityConfig.vodHeightFractionLimit = 0.05f;
  return c;
}

TEST(TrackAssociator, Gating) {
  struct Case {
    const char* label;
    bool split;
    std::shared_ptr<Track> a, b;
    bool gated;
  };
  auto moving = [](Source s, int id, double du, double speed, double age, double height) {
    auto t = sensor(s, id, 0.0);
    t->state[1] = du;
    if (speed > 0) t->speed = speed;
    t->creationTime = t->timestamp - age;
    t->box[3] = height;
    return t;
  };
  const Case cases[] = {
      {"near, full state", false, sensor(Source::Video, 1, 0.0), sensor(Source::Radar, 2, 0.3), true},
      {"far, full state", false, sensor(Source::Video, 1, 0.0), sensor(Source::Radar, 2, 0.5), false},
      {"unsupported class", false, sensor(Source::Video, 1, 0.0, 0.0, "license_plate"), sensor(Source::Radar, 2, 0.0),
       false},
      {"opposite and fast", true, moving(Source::Video, 1, 0.5, 0, 0, 0.2), moving(Source::Radar, 2, -0.5, 0, 0, 0.2),
       false},
      {"opposite but slow", true, moving(Source::Video, 1, 0.04, 0, 0, 0.2),
       moving(Source::Radar, 2, -0.04, 0, 0, 0.2), true},
      {"moving radar, big still old box", true, moving(Source::Radar, 1, 0, 5.0, 0, 0.2),
       moving(Source::Video, 2, 0.01, 0, 4.0, 0.2), false},
      {"moving radar, small box", true, moving(Source::Radar, 1, 0, 5.0, 0, 0.2),
       moving(Source::Video, 2, 0.01, 0, 4.0, 0.08), true},
      {"moving radar, young box", true, moving(Source::Radar, 1, 0, 5.0, 0, 0.2),
       moving(Source::Video, 2, 0.01, 0, 2.0, 0.2), true},
      {"slow radar, big still old box", true, moving(Source::Video, 2, 0.01, 0, 4.0, 0.2),
       moving(Source::Radar, 1, 0, 2.0, 0, 0.2), true},
  };
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.moduleConfig.splitGating = c.split;
    const TrackAssociator associator(cfg);
    const auto [cost, gated] = associator.checkGating(*c.a, *c.b);
    EXPECT_EQ(gated, c.gated) << c.label << " cost " << cost;
    if (std::string(c.label) == "unsupported class") {
      EXPECT_EQ(cost, blockedCost);
    }
  }
}

TEST(TrackAssociator, SensorToSystemRules) {
  struct Case {
    const char* label;
    bool jva;
    bool radarToMultiple;
    bool removeMismatches;
    Source source;
    std::vector<std::shared_ptr<SystemTrack>> systems;
    std::vector<std::shared_ptr<Track>> sensors;
    Pairs expected;
    std::set<int> mismatches = {};
  };
  const auto v = [](int id, double u, const std::string& cls = "human") { return sensor(Source::Video, id, u, 0, cls); };
  const auto r = [](int id, double u, const std::string& cls = "human") { return sensor(Source::Radar, id, u, 0, cls); };
  std::vector<Case> cases;
  for (const bool jva : {true, false}) {
    cases.push_back({"nearest pairs", jva, false, false, Source::Radar,
                     {systemOf({v(1, 0.0)}, 1), systemOf({v(2, 1.0)}, 2)},
                     {r(10, 0.95), r(11, 0.05)},
                     // the solver lists rows in order, the greedy pass sensor tracks
                     jva ? Pairs{{0, 1}, {1, 0}} : Pairs{{1, 0}, {0, 1}}});
    cases.push_back({"a system track that holds the source is blocked", jva, false, false, Source::Radar,
                     {systemOf({v(1, 0.0), r(5, 0.0)}, 1)}, {r(10, 0.0)}, {}});
    cases.push_back({"a sensor track held elsewhere is occupied", jva, false, false, Source::Radar,
                     {systemOf({v(1, 0.0)}, 1), systemOf({r(10, 0.6)}, 2)}, {r(10, 0.0)}, {}});
    cases.push_back({"radar to multiple", jva, true, false, Source::Radar,
                     {systemOf({v(1, 0.0)}, 1), systemOf({v(2, 0.1)}, 2)}, {r(10, 0.05)}, {{0, 0}, {1, 0}}});
    cases.push_back({"radar to multiple does not apply to video", jva, true, false, Source::Video,
                     {systemOf({r(1, 0.0)}, 1), systemOf({r(2, 0.1)}, 2)}, {v(10, 0.03)}, {{0, 0}}});
  }
  // 3 system tracks, 5 sensor tracks: system 1 loses its only gated track
  // to system 0, which has no other choice either.
  cases.push_back({"a taken best leaves no pair", true, false, false, Source::Radar,
                   {systemOf({v(1, 0.0)}, 1), systemOf({v(2, 0.1)}, 2), systemOf({v(3, 2.0)}, 3)},
                   {r(10, 0.02), r(11, 5.0), r(12, 6.0), r(13, 2.05), r(14, 7.0)},
                   {{0, 0}, {2, 3}}});
  cases.push_back({"class mismatch is unassignable and reported", true, false, true, Source::Radar,
                   {systemOf({v(1, 0.0, "human")}, 1)}, {r(10, 0.0, "car"), r(11, 0.2, "human")}, {{0, 1}}, {10}});
  cases.push_back({"class mismatch without removal is not reported", true, false, false, Source::Radar,
                   {systemOf({v(1, 0.0, "human")}, 1)}, {r(10, 0.0, "car"), r(11, 0.2, "human")}, {{0, 1}}, {}});
  cases.push_back({"class mismatch alone stays assignable", true, false, true, Source::Radar,
                   {systemOf({v(1, 0.0, "human")}, 1)}, {r(10, 0.0, "car")}, {{0, 0}}, {}});
  cases.push_back({"bike has no group and never matches", true, false, true, Source::Radar,
                   {systemOf({v(1, 0.0, "bike")}, 1)}, {r(10, 0.0, "bike"), r(11, 0.2, "human")}, {{0, 0}}, {}});

  for (const auto& c : cases) {
    Config cfg = config(c.jva);
    cfg.moduleConfig.allowRadarToMultiple = c.radarToMultiple;
    cfg.moduleConfig.removeClassMismatches = c.removeMismatches;
    TrackAssociator associator(cfg);
    std::set<int> mismatches;
    associator.sensorToSystemAssociation(c.sensors, c.systems, c.source, mismatches);
    EXPECT_EQ(associator.associations, c.expected) << c.label << (c.jva ? " (JVA)" : " (greedy)");
    EXPECT_EQ(mismatches, c.mismatches) << c.label;
  }
}

TEST(TrackAssociator, ClassAgreementNeedsTheOtherSource) {
  ovk::log::CaptureForTest log;
  const TrackAssociator associator(config());
  const auto videoOnly = systemOf({sensor(Source::Video, 1, 0.0, 0.0, "car")}, 1);
  EXPECT_TRUE(associator.haveMatchingClasses(*videoOnly, *sensor(Source::Radar, 2, 0, 0, "truck"), Source::Radar));
  EXPECT_FALSE(associator.haveMatchingClasses(*videoOnly, *sensor(Source::Radar, 2, 0, 0, "human"), Source::Radar));
  EXPECT_FALSE(associator.haveMatchingClasses(*videoOnly, *sensor(Source::Video, 2, 0, 0, "car"), Source::Video));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_ERR, "System track did not have sensor track from sensor 0\n"}}));
}

TEST(TrackAssociator, SystemToSystemMerges) {
  struct Case {
    const char* label;
    bool jva;
    std::vector<std::shared_ptr<SystemTrack>> systems;
    std::set<int> excluded;
    Pairs expected;
  };
  const auto video = [](int id, double u, double time) {
    return systemOf({sensor(Source::Video, id, u, 0, "human", time)}, id);
  };
  const auto radar = [](int id, double u, double time) {
    return systemOf({sensor(Source::Radar, id, u, 0, "human", time)}, id);
  };
  const auto fused = [](int id, double u, double time) {
    return systemOf({sensor(Source::Radar, id, u, 0, "human", time), sensor(Source::Video, id + 100, u, 0, "human", time)},
                    id);
  };
  std::vector<Case> cases;
  for (const bool jva : {true, false}) {
    cases.push_back({"video-only merges into an older radar-only", jva, {radar(1, 0, 5), video(2, 0.05, 8)}, {}, {{0, 1}}});
    cases.push_back({"the older track stays when listed second", jva, {video(2, 0.05, 8), radar(1, 0, 5)}, {}, {{1, 0}}});
    cases.push_back({"a fused track never merges", jva, {fused(1, 0, 5), video(2, 0.05, 8)}, {}, {}});
    cases.push_back({"two video-only tracks never merge", jva, {video(1, 0, 5), video(2, 0.05, 8)}, {}, {}});
    cases.push_back({"excluded ids stay", jva, {radar(1, 0, 5), video(2, 0.05, 8)}, {2}, {}});
    cases.push_back({"far apart", jva, {radar(1, 0, 5), video(2, 0.9, 8)}, {}, {}});
  }
  // The older track stays, whichever sensor it holds.
  cases.push_back({"a newer radar-only merges into an older video-only", true, {radar(1, 0, 9), video(2, 0.05, 8)}, {},
                   {{1, 0}}});
  // Two pairs of exactly equal cost: only the later survives the ordering.
  cases.push_back({"equal costs keep the later pair", true,
                   {radar(1, 0, 5), radar(2, 2.0, 5), video(3, 0.125, 8), video(4, 2.125, 8)}, {}, {{1, 3}}});
  cases.push_back({"different costs keep both", true,
                   {radar(1, 0, 5), radar(2, 2.0, 5), video(3, 0.1, 8), video(4, 2.2, 8)}, {}, {{0, 2}, {1, 3}}});
  for (const auto& c : cases) {
    TrackAssociator associator(config(c.jva));
    associator.systemToSystemAssociation(c.systems, c.excluded);
    EXPECT_EQ(associator.associations, c.expected) << c.label << (c.jva ? " (JVA)" : " (greedy)");
  }
}

}  // namespace
