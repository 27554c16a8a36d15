// Gating, class and occupancy rules, merging and tie-breaks of the track
// associator, on small scenes of tracks in camera coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "ovk/sys/Log.h"
#include "radar/association/TrackAssociator.h"
#include "radar/model/testing/StateTesting.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_model_testing::vec;
using Pairs = std::vector<std::pair<int, int>>;

// The state is (u, du, v, dv, 20, 0), with a covariance of 0.01 on each axis. The box holds left
// edge, width, v and height, so u is its horizontal middle: u = 0.3 spans 0.25 to 0.35.
std::shared_ptr<Track> sensor(Source source, int id, double u, double v = 0.0, const std::string& cls = "human",
                              double time = 10.0) {
  auto track = std::make_shared<Track>(vec(u, 0, v, 0, 20, 0), Matrix6::Identity() * 0.01, time, id, source,
                                       CoordinateSystem::Camera, cls, 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
  track->box = Eigen::Vector4d(u - 0.05, 0.1, v, 0.2);
  return track;
}

// The first track founds the system track and the rest join through updateState. The list must not
// be empty, because its first element is read unconditionally.
std::shared_ptr<SystemTrack> systemOf(std::initializer_list<std::shared_ptr<Track>> tracks, int id) {
  auto system = std::make_shared<SystemTrack>(*tracks.begin(), id);
  for (auto it = tracks.begin() + 1; it != tracks.end(); ++it) system->updateState(*it);
  return system;
}

// Full-state gating: identical covariances 0.01 give a distance of |du| / 0.1414.
Config config(bool jva = true) {
  // With a limit of 3.0, two such tracks gate up to |du| = 0.424: 0.3 gives 2.12 and pairs, 0.5
  // gives 3.54 and does not. The scenes below are spaced around this figure, so changing the limit
  // or the covariance in sensor shifts their outcome.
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
  // A speed of 0 leaves the track's speed as constructed instead of storing a zero. The age is set
  // by moving creationTime back from the timestamp: age 4.0 at time 10 gives a creation time of 6.
  auto moving = [](Source s, int id, double du, double speed, double age, double height) {
    auto t = sensor(s, id, 0.0);
    t->state[1] = du;
    if (speed > 0) t->speed = speed;
    t->creationTime = t->timestamp - age;
    t->box[3] = height;
    return t;
  };
  // The split cases vary one condition at a time. Opposite motion of 0.5 is above the velocity
  // limit of 0.1 and blocks, while 0.04 is below it and passes. A radar speed of 5.0 exceeds 10 /
  // 3.6 = 2.78 and blocks a still box that is both old (4.0 against 3.0) and tall; 2.0 does not.
  // The last case passes video first, so the argument order is varied too.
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
    // Compared by label, so renaming that case means changing this string as well. The cost is
    // checked here because an unsupported class must yield exactly the blocked cost, not merely a
    // false gate.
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
    // Pairs hold indices into systems and sensors, whereas mismatches holds track ids: index 0 and
    // id 10 can mean the same sensor track.
    Pairs expected;
    std::set<int> mismatches = {};
  };
  const auto v = [](int id, double u, const std::string& cls = "human") { return sensor(Source::Video, id, u, 0, cls); };
  const auto r = [](int id, double u, const std::string& cls = "human") { return sensor(Source::Radar, id, u, 0, cls); };
  std::vector<Case> cases;
  for (const bool jva : {true, false}) {
    // The sensor tracks are listed in the reverse order of their partners, so indices and
    // positions disagree. Each has one gated partner: 0.05 apart costs 0.35, 0.95 apart costs 6.7.
    // Both modes find the same pairs and differ only in their order, which the comparison
    // includes.
    cases.push_back({"nearest pairs", jva, false, false, Source::Radar,
                     {systemOf({v(1, 0.0)}, 1), systemOf({v(2, 1.0)}, 2)},
                     {r(10, 0.95), r(11, 0.05)},
                     // the solver lists rows in order, the greedy pass sensor tracks
                     jva ? Pairs{{0, 1}, {1, 0}} : Pairs{{1, 0}, {0, 1}}});
    // Radar track 10 lies exactly on the system track, but radar track 5 already fills that
    // source, so even a distance of 0 gives no pair.
    cases.push_back({"a system track that holds the source is blocked", jva, false, false, Source::Radar,
                     {systemOf({v(1, 0.0), r(5, 0.0)}, 1)}, {r(10, 0.0)}, {}});
    // Id 10 is already part of system 2, which makes the sensor track unavailable to system 1
    // despite the perfect match. System 2 is no candidate either, since it holds a radar track.
    cases.push_back({"a sensor track held elsewhere is occupied", jva, false, false, Source::Radar,
                     {systemOf({v(1, 0.0)}, 1), systemOf({r(10, 0.6)}, 2)}, {r(10, 0.0)}, {}});
    // One column can serve only one row in the solver, so the second pair has to come from outside
    // the one-to-one solution.
    cases.push_back({"radar to multiple", jva, true, false, Source::Radar,
                     {systemOf({v(1, 0.0)}, 1), systemOf({v(2, 0.1)}, 2)}, {r(10, 0.05)}, {{0, 0}, {1, 0}}});
    // The track is 0.03 from the first system and 0.07 from the second; both gate, and the nearer
    // one alone gets it.
    cases.push_back({"radar to multiple does not apply to video", jva, true, false, Source::Video,
                     {systemOf({r(1, 0.0)}, 1), systemOf({r(2, 0.1)}, 2)}, {v(10, 0.03)}, {{0, 0}}});
  }
  // 3 system tracks, 5 sensor tracks: system 1 loses its only gated track
  // to system 0, which has no other choice either.
  cases.push_back({"a taken best leaves no pair", true, false, false, Source::Radar,
                   {systemOf({v(1, 0.0)}, 1), systemOf({v(2, 0.1)}, 2), systemOf({v(3, 2.0)}, 3)},
                   {r(10, 0.02), r(11, 5.0), r(12, 6.0), r(13, 2.05), r(14, 7.0)},
                   {{0, 0}, {2, 3}}});
  // The car has cost 0 and would win on distance. It loses because a human track also gates for
  // this system (0.2 apart, cost 1.41), and that makes the disagreeing class unassignable.
  cases.push_back({"class mismatch is unassignable and reported", true, false, true, Source::Radar,
                   {systemOf({v(1, 0.0, "human")}, 1)}, {r(10, 0.0, "car"), r(11, 0.2, "human")}, {{0, 1}}, {10}});
  cases.push_back({"class mismatch without removal is not reported", true, false, false, Source::Radar,
                   {systemOf({v(1, 0.0, "human")}, 1)}, {r(10, 0.0, "car"), r(11, 0.2, "human")}, {{0, 1}}, {}});
  // With no agreeing track inside the gate, the class rule does not apply to the row: the car
  // keeps its cost, is assigned and is not reported.
  cases.push_back({"class mismatch alone stays assignable", true, false, true, Source::Radar,
                   {systemOf({v(1, 0.0, "human")}, 1)}, {r(10, 0.0, "car")}, {{0, 0}}, {}});
  // Even bike against bike counts as disagreement, so the row has no agreeing track and nothing in
  // it is blocked. The nearest track then wins on distance alone.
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
  // Capturing starts before the first call, and the final check expects exactly one line, so the
  // two radar questions must not log. The last question is about a video track, which would be
  // compared with the system's radar track; there is none, hence false and the error.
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
    // The video id is shifted by 100 so that the two tracks inside one system track do not share
    // an id.
    return systemOf({sensor(Source::Radar, id, u, 0, "human", time), sensor(Source::Video, id + 100, u, 0, "human", time)},
                    id);
  };
  std::vector<Case> cases;
  for (const bool jva : {true, false}) {
    cases.push_back({"video-only merges into an older radar-only", jva, {radar(1, 0, 5), video(2, 0.05, 8)}, {}, {{0, 1}}});
    // The first number of a pair is the track that stays, not the one listed first: creation time
    // 5 at index 1 outlives 8 at index 0.
    cases.push_back({"the older track stays when listed second", jva, {video(2, 0.05, 8), radar(1, 0, 5)}, {}, {{1, 0}}});
    cases.push_back({"a fused track never merges", jva, {fused(1, 0, 5), video(2, 0.05, 8)}, {}, {}});
    cases.push_back({"two video-only tracks never merge", jva, {video(1, 0, 5), video(2, 0.05, 8)}, {}, {}});
    // Exclusion goes by system track id, not by index: id 2 is the track at index 1.
    cases.push_back({"excluded ids stay", jva, {radar(1, 0, 5), video(2, 0.05, 8)}, {2}, {}});
    cases.push_back({"far apart", jva, {radar(1, 0, 5), video(2, 0.9, 8)}, {}, {}});
  }
  // The older track stays, whichever sensor it holds.
  cases.push_back({"a newer radar-only merges into an older video-only", true, {radar(1, 0, 9), video(2, 0.05, 8)}, {},
                   {{1, 0}}});
  // Two pairs of exactly equal cost: only the later survives the ordering.
  cases.push_back({"equal costs keep the later pair", true,
                   {radar(1, 0, 5), radar(2, 2.0, 5), video(3, 0.125, 8), video(4, 2.125, 8)}, {}, {{1, 3}}});
  // Offsets of 0.1 and 0.2 cost about 0.71 and 1.41, so both pairs survive, cheapest first. The
  // case above needs 0.125, which binary floating point holds exactly at 0 and at 2, to make its
  // costs truly equal.
  cases.push_back({"different costs keep both", true,
                   {radar(1, 0, 5), radar(2, 2.0, 5), video(3, 0.1, 8), video(4, 2.2, 8)}, {}, {{0, 2}, {1, 3}}});
  for (const auto& c : cases) {
    TrackAssociator associator(config(c.jva));
    associator.systemToSystemAssociation(c.systems, c.excluded);
    EXPECT_EQ(associator.associations, c.expected) << c.label << (c.jva ? " (JVA)" : " (greedy)");
  }
}

// The association as plain per-pair rules over row-by-row matrices: gating,
// class agreement and occupancy asked pair by pair, the padded square solved
// as a whole. The associator must give exactly its pairs and mismatches.
struct Reference {
  // Gating, class agreement and occupancy are asked of the associator under test. The comparison
  // therefore covers how the matrices are filled, solved and filtered, while the rules themselves
  // rest on the tables above.
  const TrackAssociator& rules;
  const Config::ModuleConfig& m;

  Pairs solve(size_t rows, size_t columns, const std::vector<std::vector<double>>& cost,
              const std::vector<std::vector<bool>>& gate) const {
    const size_t n = std::max(rows, columns);
    std::vector<double> padded(n * n, blockedCost);
    for (size_t i = 0; i < rows; ++i) {
      for (size_t j = 0; j < columns; ++j) padded[i * n + j] = cost[i][j];
    }
    std::vector<int> rowsol(n, -1);
    JVA(static_cast<int>(n), padded.data(), rowsol.data());
    Pairs pairs;
    for (size_t i = 0; i < rows; ++i) {
      const int j = rowsol[i];
      // The solver gives each row some column, real or not. With 3 rows and 1 column the square is
      // 3 x 3, so two rows land on padding columns 1 and 2 and are dropped here, as are real cells
      // that never gated.
      if (j >= 0 && static_cast<size_t>(j) < columns && gate[i][j]) pairs.emplace_back(static_cast<int>(i), j);
    }
    return pairs;
  }

  Pairs sensorToSystem(const SensorTracks& sensors, const SystemTracks& systems, Source source,
                       std::set<int>& mismatches) const {
    const Source other = source == Source::Radar ? Source::Video : Source::Radar;
    const bool toMultiple = source == Source::Radar && m.allowRadarToMultiple;
    const size_t rows = systems.size(), columns = sensors.size();
    std::vector<std::vector<double>> cost(rows, std::vector<double>(columns, blockedCost));
    std::vector<std::vector<bool>> gate(rows, std::vector<bool>(columns, false));
    // Rows without a track of the other source stay at 1, meaning no disagreement. Asking
    // haveMatchingClasses for them would return false and log an error.
    std::vector<std::vector<int>> classes(rows, std::vector<int>(columns, 1));
    for (size_t t = 0; t < rows; ++t) {
      for (size_t k = 0; k < columns; ++k) {
        // Filled before the skip below, because the class pass also reads the cells of occupied
        // sensor tracks.
        if (systems[t]->hasTracks(other)) classes[t][k] = rules.haveMatchingClasses(*systems[t], *sensors[k], source);
        if (systems[t]->hasTracks(source) || (!toMultiple && rules.isOccupied(*sensors[k], systems))) continue;
        const auto [c, gated] = rules.checkGating(*systems[t], *sensors[k]);
        if (gated) {
          cost[t][k] = c;
          gate[t][k] = true;
        }
      }
    }
    for (size_t t = 0; t < rows; ++t) {
      bool matchedAndGated = false;
      for (size_t k = 0; k < columns; ++k) {
        // Asks checkGating again instead of reading gate. An agreeing sensor track that is
        // occupied has a false gate, yet it still makes the disagreeing ones in its row
        // unassignable.
        matchedAndGated = matchedAndGated || (classes[t][k] == 1 && rules.checkGating(*systems[t], *sensors[k]).second);
      }
      if (!matchedAndGated) continue;
      for (size_t k = 0; k < columns; ++k) {
        if (classes[t][k] != 0) continue;
        gate[t][k] = false;
        cost[t][k] = blockedCost;
        if (m.removeClassMismatches && rules.checkGating(*systems[t], *sensors[k]).second) {
          mismatches.insert(sensors[k]->id);
        }
      }
    }
    Pairs pairs = solve(rows, columns, cost, gate);
    if (!toMultiple) return pairs;
    for (size_t t = 0; t < rows; ++t) {
      const bool assigned = std::any_of(pairs.begin(), pairs.end(), [t](auto p) { return p.first == int(t); });
      // Left-over rows take the first gated column by index, not the cheapest. Several rows may
      // take the same one, which is the point of this mode.
      if (assigned || systems[t]->hasTracks(Source::Radar)) continue;
      for (size_t k = 0; k < columns; ++k) {
        if (gate[t][k]) {
          pairs.emplace_back(static_cast<int>(t), static_cast<int>(k));
          break;
        }
      }
    }
    // The extra pairs were appended after the solver's, and the test compares order too, so row
    // order is restored.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }

  Pairs systemToSystem(const SystemTracks& systems, const std::set<int>& excluded) const {
    const size_t n = systems.size();
    std::vector<std::vector<double>> cost(n, std::vector<double>(n, blockedCost));
    std::vector<std::vector<bool>> gate(n, std::vector<bool>(n, false));
    const auto fused = [](const SystemTrack& s) { return s.hasTracks(Source::Video) && s.hasTracks(Source::Radar); };
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) {
        const SystemTrack& a = *systems[r];
        const SystemTrack& b = *systems[c];
        if (r == c || fused(a) || fused(b) || excluded.count(a.id) || excluded.count(b.id)) continue;
        // The strict comparison opens at most one direction of a pair, with the older track as the
        // row. Equal creation times open neither, so such tracks do not merge.
        if ((a.hasTracks(Source::Video) && b.hasTracks(Source::Video)) ||
            (a.hasTracks(Source::Radar) && b.hasTracks(Source::Radar)) || !(b.creationTime > a.creationTime)) {
          continue;
        }
        const auto [value, gated] = rules.checkGating(a, b);
        if (gated) {
          cost[r][c] = value;
          gate[r][c] = true;
        }
      }
    }
    std::map<double, std::pair<int, int>> byCost;
    // Pairs arrive in row order, and an equal cost overwrites the earlier entry, so the last row
    // wins a tie. The map then yields them by rising cost.
    for (const auto& pair : solve(n, n, cost, gate)) byCost[cost[pair.first][pair.second]] = pair;
    Pairs pairs;
    std::set<int> used;
    for (const auto& [value, pair] : byCost) {
      // A track can be a row in one pair and a column in another. Take radar A, video B and radar
      // C in order of age: the solver may return (A, B) and (B, C). If these cost 0.5 and 1.0, the
      // first is kept and the second dropped, so B is not merged while absorbing C.
      if (used.count(pair.first) || used.count(pair.second)) continue;
      used.insert(pair.first);
      used.insert(pair.second);
      pairs.push_back(pair);
    }
    return pairs;
  }
};

// Random crowds of mixed classes, sources and occupancy, in sizes that
// shrink and grow from one association to the next on the same associators.
TEST(TrackAssociator, SameResultsAsPerPairRulesOnRandomProblems) {
  std::mt19937 random(20261215);
  const auto uniform = [&random](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  const char* const classes[] = {"human", "human", "car", "truck", "bike", "animal"};
  const auto track = [&](Source source, int id) {
    auto t = std::make_shared<Track>(vec(uniform(0, 0.6), uniform(-0.05, 0.05), uniform(0, 0.3), uniform(-0.05, 0.05),
                                         uniform(19.9, 20.1), 0),
                                     Matrix6::Identity() * uniform(0.001, 0.02), uniform(0, 10), id, source,
                                     CoordinateSystem::Camera, classes[random() % 6], 0.9, "unknown", 0, "unknown", 0,
                                     "unknown", 0);
    t->box = Eigen::Vector4d(t->state[0] - 0.02, 0.04, t->state[2], uniform(0.05, 0.2));
    if (random() % 3 == 0) t->speed = uniform(0, 5);
    return t;
  };
  for (const bool split : {false, true}) {
    // The associators outlive the rounds so that their scratch matrices are reused at changing
    // sizes; a stale cell or row width would show as a wrong pair. Each keeps its config beside it
    // for the reference.
    std::vector<std::pair<Config, TrackAssociator>> associators;
    for (int flags = 0; flags < 4; ++flags) {
      Config cfg = config();
      cfg.moduleConfig.splitGating = split;
      cfg.moduleConfig.allowRadarToMultiple = flags & 1;
      cfg.moduleConfig.removeClassMismatches = flags & 2;
      associators.emplace_back(cfg, TrackAssociator(cfg));
    }
    for (int round = 0; round < 200; ++round) {
      // Usually 1 to 12, but up to 60 rows every fifth round and up to 60 columns every seventh,
      // which gives wide, tall and near-square problems.
      const size_t rows = 1 + random() % (round % 5 == 0 ? 60 : 12);
      const size_t columns = 1 + random() % (round % 7 == 0 ? 60 : 12);
      const Source source = random() % 2 ? Source::Radar : Source::Video;
      SystemTracks systems;
      for (size_t t = 0; t < rows; ++t) {
        const int kind = static_cast<int>(random() % 3);  // video, radar, both
        // Track ids come from the same 40 values as those of the sensor tracks below, so occupied
        // tracks and repeated ids occur. The system id equals the index, which the excluded set
        // relies on.
        auto system = std::make_shared<SystemTrack>(
            track(kind == 1 ? Source::Radar : Source::Video, static_cast<int>(random() % 40)), static_cast<int>(t));
        if (kind == 2) system->updateState(track(Source::Radar, static_cast<int>(random() % 40)));
        system->creationTime = uniform(0, 10);
        systems.push_back(system);
      }
      SensorTracks sensors;
      for (size_t k = 0; k < columns; ++k) sensors.push_back(track(source, static_cast<int>(random() % 40)));
      std::set<int> excluded;
      for (size_t t = 0; t < rows; ++t) {
        if (random() % 8 == 0) excluded.insert(static_cast<int>(t));
      }
      for (auto& [cfg, associator] : associators) {
        const std::string label = "round " + std::to_string(round) + ", " + std::to_string(rows) + " x " +
                                  std::to_string(columns) + (split ? ", split" : "") +
                                  (cfg.moduleConfig.allowRadarToMultiple ? ", to multiple" : "") +
                                  (cfg.moduleConfig.removeClassMismatches ? ", removing" : "");
        const Reference reference{associator, cfg.moduleConfig};
        std::set<int> expectedMismatches, mismatches;
        const Pairs expected = reference.sensorToSystem(sensors, systems, source, expectedMismatches);
        associator.sensorToSystemAssociation(sensors, systems, source, mismatches);
        ASSERT_EQ(associator.associations, expected) << label;
        ASSERT_EQ(mismatches, expectedMismatches) << label;
        // Replaces the associations just compared, and reuses the same scratch as a rows x rows
        // problem.
        associator.systemToSystemAssociation(systems, excluded);
        ASSERT_EQ(associator.associations, reference.systemToSystem(systems, excluded)) << label;
      }
    }
  }
}

}  // namespace
