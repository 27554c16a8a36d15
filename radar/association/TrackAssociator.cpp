/*
 * Pairs sensor tracks with system tracks, and system tracks with one another, by a gated cost. The
 * two association entry points clear the shared `associations` list and then either fill cost and
 * gate matrices for the assignment solver or run a greedy search, depending on `useJVA`. Both ways
 * rest on `checkGating`, which gives a pair its cost and says whether it is allowed at all.
 * Results are index pairs into the input lists, so they hold only while those lists keep their
 * order. The matrices are members reused between calls, so two associations must not run on one
 * object at the same time.
 */
#include "radar/association/TrackAssociator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "config/ClassificationConstants.h"
#include "ovk/sys/Log.h"

namespace scw::RadarVideoFusion {

namespace {

Source otherSource(Source source) { return source == Source::Radar ? Source::Video : Source::Radar; }

// The sources a system track holds, read once per association instead of
// once per pair: the pair loops are quadratic in the number of tracks.
struct Holdings {
  bool video;
  bool radar;
  // A source that is neither video nor radar counts as not held.
  bool of(Source source) const { return source == Source::Video ? video : source == Source::Radar && radar; }
};

// The result runs parallel to the input: entry t describes `systemTracks[t]`. It is a snapshot and
// does not follow later changes to the tracks.
std::vector<Holdings> holdingsOf(const SystemTracks& systemTracks) {
  std::vector<Holdings> held;
  held.reserve(systemTracks.size());
  for (const auto& system : systemTracks) {
    held.push_back({system->hasTracks(Source::Video), system->hasTracks(Source::Radar)});
  }
  return held;
}

// The solver's refusal, given before any matrix is built for it.
void checkAssignmentSize(size_t rows, size_t columns) {
  // The larger side counts because a non-square problem is padded to a square of that side. A side
  // exactly at the limit still passes.
  if (std::max(rows, columns) > static_cast<size_t>(maximumAssignmentSize)) {
    throw std::runtime_error("One of the JVA costMatrix dimensions was too big (>512)");
  }
}

// Whether some system track holds a sensor track of that source and id,
// gathered once per source instead of searched once per sensor track.
class Occupancy {
 public:
  // Only a reference is kept, so the list must outlive this object. Ids are cached at the first
  // question about a source, so tracks added afterwards go unnoticed.
  explicit Occupancy(const SystemTracks& systemTracks) : systemTracks_(systemTracks) {}

  bool occupied(const Track& track) {
    // The entry is created even when no track of the source is held, so an empty result is
    // remembered too and the scan is not repeated.
    auto [entry, fresh] = held_.try_emplace(static_cast<int>(track.source));
    if (fresh) {
      for (const auto& system : systemTracks_) {
        for (const auto& held : system->sensorTracks.at(track.source)) entry->second.insert(held.first);
      }
    }
    return entry->second.count(track.id) > 0;
  }

 private:
  const SystemTracks& systemTracks_;
  std::unordered_map<int, std::unordered_set<int>> held_;
};

// The class group of a class as a number, equal for equal groups, or -1 for
// a class without a group: pairs compare numbers instead of strings.
int classGroupIdOf(const std::string& className) {
  // Built once, on the first call. A group gets the number of groups known before it, so groups A,
  // B, A in map order give 0, 1 and again 0. The numbers serve only for comparing and depend on
  // the table's contents.
  static const std::map<std::string, int> ids = [] {
    std::map<std::string, int> groups;
    for (const auto& entry : classificationClassGroups) {
      groups.try_emplace(entry.second, static_cast<int>(groups.size()));
    }
    std::map<std::string, int> byClass;
    for (const auto& [name, group] : classificationClassGroups) byClass.emplace(name, groups.at(group));
    return byClass;
  }();
  const auto found = ids.find(className);
  return found == ids.end() ? -1 : found->second;
}

}  // namespace

// The shortest augmenting path method of Jonker and Volgenant (1987) in the
// form of its reference implementation: column reduction, reduction transfer,
// two passes of augmenting row reduction, then Dijkstra-like augmentation.
void jvaSolve(int n, const double* costs, int* rowsol, int* colsol, double* u, double* v) {
  // With nothing to solve the output arrays are left untouched.
  if (n <= 0) return;
  const double big = DBL_MAX;
  // Costs lie row by row in one dense block of n * n values. The cast comes first so that the
  // index is computed in `size_t` rather than `int`.
  auto c = [costs, n](int i, int j) { return costs[static_cast<size_t>(i) * n + j]; };
  std::vector<int> freeRows(n), collist(n), matches(n, 0), pred(n);
  std::vector<double> d(n);

  // Each column's price v[j] starts as its smallest cost, a tie going to the lowest row. The first
  // column to find its minimum in a row gets that row; later ones stay open with -1. For costs {1,
  // 2; 3, 4}, column 1 takes row 0 at price 2, column 0 also points at row 0 and stays open at
  // price 1, and row 1 is left free.
  for (int j = n - 1; j >= 0; --j) {
    double min = c(0, j);
    int imin = 0;
    for (int i = 1; i < n; ++i) {
      if (c(i, j) < min) {
        min = c(i, j);
        imin = i;
      }
    }
    v[j] = min;
    if (++matches[imin] == 1) {
      rowsol[imin] = j;
      colsol[j] = imin;
    } else {
      colsol[j] = -1;
    }
  }

  int numFree = 0;
  // Rows without a column become the free list. A row with exactly one column lowers that column's
  // price by the margin to its next best column, which makes the column dearer for other rows
  // without changing the row's own choice. Rows that were the minimum of several columns are left
  // alone.
  for (int i = 0; i < n; ++i) {
    if (matches[i] == 0) {
      freeRows[numFree++] = i;
    } else if (matches[i] == 1) {
      const int j1 = rowsol[i];
      double min = big;
      for (int j = 0; j < n; ++j) {
        if (j != j1 && c(i, j) - v[j] < min) min = c(i, j) - v[j];
      }
      v[j1] -= min;
    }
  }

  // The free list is rewritten in place: rows postponed to the next round go to its front. This
  // cannot overwrite unread entries, because `numFree` never passes the read position `k`.
  for (int pass = 0; pass < 2; ++pass) {
    int k = 0;
    const int previousFree = numFree;
    numFree = 0;
    while (k < previousFree) {
      const int i = freeRows[k++];
      // One sweep finds the lowest and second lowest reduced cost of the row. Values 5, 3, 4 give
      // first 5 at column 0, then 3 at column 1 with 5 as runner-up, and finally 4 at column 2 as
      // runner-up.
      double umin = c(i, 0) - v[0];
      int j1 = 0;
      int j2 = 0;
      double usubmin = big;
      for (int j = 1; j < n; ++j) {
        const double h = c(i, j) - v[j];
        if (h < usubmin) {
          if (h >= umin) {
            usubmin = h;
            j2 = j;
          } else {
            usubmin = umin;
            umin = h;
            j2 = j1;
            j1 = j;
          }
        }
      }
      int i0 = colsol[j1];
      // With a clear winner the price drops by the gap, so that both best columns now cost this
      // row the same. On a tie no price can move, so an occupied first column is passed over for
      // the second.
      if (umin < usubmin) {
        v[j1] -= usubmin - umin;
      } else if (i0 >= 0) {
        j1 = j2;
        i0 = colsol[j2];
      }
      rowsol[i] = j1;
      colsol[j1] = i;
      if (i0 >= 0) {
        // A row displaced by a real price change is put back at the read position and handled
        // next. One displaced on a tie waits for the following pass or the augmentation, since
        // retrying it at once could swap the same columns endlessly.
        if (umin < usubmin) {
          freeRows[--k] = i0;
        } else {
          freeRows[numFree++] = i0;
        }
      }
    }
  }

  // Each row still free gets a shortest path search over reduced costs. d[j] is the cheapest known
  // path to column j and pred[j] the row from which that path enters it; both start with the
  // direct step from the free row.
  for (int f = 0; f < numFree; ++f) {
    const int freeRow = freeRows[f];
    for (int j = 0; j < n; ++j) {
      d[j] = c(freeRow, j) - v[j];
      pred[j] = freeRow;
      collist[j] = j;
    }
    int low = 0;   // collist[0, low) are scanned
    int up = 0;    // collist[low, up) are at the current minimum
    int last = 0;  // the scanned columns end here
    int endOfPath = -1;
    double min = 0.0;
    while (endOfPath < 0) {
      // All columns at the current minimum are scanned, so the next minimum is sought among the
      // rest. `last` is fixed here because only columns finished before this minimum need a new
      // price later; for those at the minimum the change would be zero.
      if (up == low) {
        last = low - 1;
        min = d[collist[up++]];
        for (int k = up; k < n; ++k) {
          const int j = collist[k];
          const double h = d[j];
          if (h <= min) {
            // A smaller value discards the group collected so far by moving `up` back to `low`; an
            // equal one joins it.
            if (h < min) {
              up = low;
              min = h;
            }
            collist[k] = collist[up];
            collist[up++] = j;
          }
        }
        for (int k = low; k < up; ++k) {
          if (colsol[collist[k]] < 0) {
            endOfPath = collist[k];
            break;
          }
        }
      }
      if (endOfPath < 0) {
        const int j1 = collist[low++];
        const int i = colsol[j1];
        // Subtracting h below makes v2 the length of the path that reaches j1 at cost `min`, gives
        // up row i's present column and continues from row i to column j.
        const double h = c(i, j1) - v[j1] - min;
        for (int k = up; k < n; ++k) {
          const int j = collist[k];
          const double v2 = c(i, j) - v[j] - h;
          if (v2 < d[j]) {
            pred[j] = i;
            // A column reached at exactly the current minimum joins the group without a new
            // search. If it is unassigned the path is complete, and d[j] need not be stored, as
            // the price update reads only columns up to `last`.
            if (v2 == min) {
              if (colsol[j] < 0) {
                endOfPath = j;
                break;
              }
              collist[k] = collist[up];
              collist[up++] = j;
            }
            d[j] = v2;
          }
        }
      }
    }
    // Prices of the finished columns fall by the amount their distance lies below the final
    // minimum. This keeps assigned pairs at the lowest reduced cost of their rows, which the next
    // search relies on.
    for (int k = 0; k <= last; ++k) {
      const int j1 = collist[k];
      v[j1] += d[j1] - min;
    }
    int i = -1;
    // Walks the path backwards from the open column: each row takes the column it led to and hands
    // its old one to the row before. It ends at the free row, whose old `rowsol` value is read but
    // no longer used.
    do {
      i = pred[endOfPath];
      colsol[endOfPath] = i;
      const int j1 = endOfPath;
      endOfPath = rowsol[i];
      rowsol[i] = j1;
    } while (i != freeRow);
  }

  // Row prices follow from the final column prices, so u[i] + v[j] equals the cost of each
  // assigned pair, up to rounding.
  for (int i = 0; i < n; ++i) u[i] = c(i, rowsol[i]) - v[rowsol[i]];
}

void JVA(int n, const double* costs, int* rowsol) {
  // Clamping to zero keeps a negative n from turning into a huge vector size. The column solution
  // and the prices are discarded; only `rowsol` reaches the caller.
  std::vector<int> colsol(std::max(n, 0));
  std::vector<double> u(std::max(n, 0)), v(std::max(n, 0));
  jvaSolve(n, costs, rowsol, colsol.data(), u.data(), v.data());
}

TrackAssociator::TrackAssociator(const Config& config) : config_(config) {}

bool TrackAssociator::isSupportedClass(const Track& track) const {
  return classificationKnownClasses.count(track.getClassName()) > 0;
}

TrackAssociator::GateView TrackAssociator::gateView(const Track& track) const {
  // Gathers what gating needs per track, so that the pair loops do not recompute it. The view
  // points to the track and must not outlive it. The last value is the length of the velocity in
  // state[1] and state[3].
  return {&track, isSupportedClass(track), track.getSpeed(), track.getAge(), std::hypot(track.state[1], track.state[3])};
}

std::pair<double, bool> TrackAssociator::checkGating(const Track& a, const Track& b) const {
  return checkGating(gateView(a), gateView(b));
}

std::pair<double, bool> TrackAssociator::checkGating(const GateView& va, const GateView& vb) const {
  // An unsupported class on either side blocks the pair before any distance is computed.
  if (!va.supported || !vb.supported) return {blockedCost, false};
  const Track& a = *va.track;
  const Track& b = *vb.track;
  const Config::ModuleConfig& m = config_.moduleConfig;
  // Without split gating a single distance serves as both cost and gate; a distance equal to the
  // limit is already outside.
  if (!m.splitGating) {
    const double cost = a.statisticalDistance(b);
    return {cost, cost < m.gatingDistance};
  }
  const double distance = a.positionStatisticalDistance(b);
  // Track::velocitySimilarity with both speeds already at hand.
  const bool sufficient = m.velocityMinGatingLimit < va.uvSpeed + vb.uvSpeed;
  // The cosine of the angle between the two velocities: (3, 4) and (4, 3) give 24 / 25 = 0.96. The
  // epsilon avoids 0 / 0 when a track stands still, which then yields 0.
  const double similarity =
      (a.state[1] * b.state[1] + a.state[3] * b.state[3]) / (DBL_EPSILON + va.uvSpeed * vb.uvSpeed);
  // Direction decides only if the summed speeds exceed the limit; slower pairs gate on position
  // alone. Their similarity still enters the cost below.
  bool gated = distance < m.positionGatingDistance && (!sufficient || similarity > m.velocityGatingSimilarity);

  // A moving radar object does not gate with a large, long-lived, still box.
  const GateView* moving = va.speed ? &va : &vb;
  const GateView& other = va.speed ? vb : va;
  // The first view with a speed counts as the moving one, so `va` wins if both have one. If
  // neither has, the leading test fails before the speed is dereferenced.
  if (moving->speed && m.stationaryBlockingMinSpeed < *moving->speed &&
      other.age > m.stationaryBlockingMinVideoAge && other.uvSpeed < m.stationaryBlockingMaxUVSpeed &&
      other.track->box[3] * 0.5 > config_.priorityConfig.vodHeightFractionLimit) {
    gated = false;
  }
  // Each term is scaled to reach 1 at its own limit, which makes direction and position
  // comparable. With a similarity limit of 0.5, a similarity of 0.8 and half the allowed distance
  // give 0.4 + 0.5 = 0.9.
  const double cost =
      (1.0 - similarity) / (1.0 - m.velocityGatingSimilarity) + distance / m.positionGatingDistance;
  return {cost, gated};
}

// The first track of the other source speaks for the whole system track. Two classes without a
// group do not match each other. `sensorToSystemCostMatrix` applies the same comparison inline, so
// a change here belongs there too.
bool TrackAssociator::haveMatchingClasses(const SystemTrack& system, const Track& sensor, Source source) const {
  const Track* counterpart = system.firstSensorTrack(otherSource(source));
  if (!counterpart) {
    ovk::log::write(LOG_ERR, "System track did not have sensor track from sensor %d\n", static_cast<int>(source));
    return false;
  }
  const int first = classGroupIdOf(counterpart->getClassName());
  return first >= 0 && first == classGroupIdOf(sensor.getClassName());
}

bool TrackAssociator::isOccupied(const Track& track, const SystemTracks& systemTracks) const {
  return std::any_of(systemTracks.begin(), systemTracks.end(), [&track](const auto& system) {
    return system->sensorTracks.at(track.source).count(track.id) > 0;
  });
}

void TrackAssociator::sensorToSystemCostMatrix(const SensorTracks& sensorTracks, const SystemTracks& systemTracks,
                                               CostMatrix& cost, GateMatrix& gate, ClassMatchMatrix& classMatch,
                                               Source source) const {
  const bool radarToMultiple = source == Source::Radar && config_.moduleConfig.allowRadarToMultiple;
  // Rows are system tracks and columns sensor tracks. Every pair starts blocked and is opened only
  // by passing the gate, so skipping a pair is enough to forbid it. Class match starts at 1
  // because a system track without the other source has nothing to disagree with.
  cost.assign(systemTracks.size(), sensorTracks.size(), blockedCost);
  gate.assign(systemTracks.size(), sensorTracks.size(), false);
  classMatch.assign(systemTracks.size(), sensorTracks.size(), 1);
  // Occupancy does not change while the matrix is built.
  Occupancy occupancy(systemTracks);
  const std::vector<GateView> systems = gateViews(systemTracks);
  const std::vector<GateView> sensors = gateViews(sensorTracks);
  // haveMatchingClasses with the class groups looked up once per track:
  // none for a class without a group.
  std::vector<int> sensorGroups;
  sensorGroups.reserve(sensorTracks.size());
  for (const auto& sensor : sensorTracks) sensorGroups.push_back(classGroupIdOf(sensor->getClassName()));
  // Which sensor tracks are held already, asked once per sensor track.
  std::vector<char> blocked(sensorTracks.size(), 0);
  if (!radarToMultiple) {
    for (size_t k = 0; k < sensorTracks.size(); ++k) blocked[k] = occupancy.occupied(*sensorTracks[k]);
  }
  for (size_t t = 0; t < systemTracks.size(); ++t) {
    const SystemTrack& system = *systemTracks[t];
    const bool holdsOther = system.hasTracks(otherSource(source));
    const bool holdsSource = system.hasTracks(source);
    const int systemGroup =
        holdsOther ? classGroupIdOf(system.firstSensorTrack(otherSource(source))->getClassName()) : -1;
    int* classRow = classMatch[t];
    double* costRow = cost[t];
    char* gateRow = gate[t];
    for (size_t k = 0; k < sensorTracks.size(); ++k) {
      // Set before the skip below, since `handleClassMatching` reads the class entry of every
      // column, including pairs that are blocked here.
      if (holdsOther) classRow[k] = systemGroup >= 0 && systemGroup == sensorGroups[k];
      if (holdsSource || blocked[k]) continue;
      const auto [c, gated] = checkGating(systems[t], sensors[k]);
      if (gated) {
        costRow[k] = c;
        gateRow[k] = true;
      }
    }
  }
}

void TrackAssociator::handleClassMatching(const SensorTracks& sensorTracks, const SystemTracks& systemTracks,
                                          CostMatrix& cost, GateMatrix& gate, const ClassMatchMatrix& classMatch,
                                          std::set<int>& mismatches) const {
  // A system track with at least one gated sensor track of its own class group loses all its
  // mismatching columns; without one, mismatches stay possible. For group 2 facing gated sensors
  // of groups 2 and 5, the second is blocked. Gating is computed anew because `gate` is also false
  // for sensors already held, and those count here as well.
  const std::vector<GateView> systems = gateViews(systemTracks);
  const std::vector<GateView> sensors = gateViews(sensorTracks);
  for (size_t t = 0; t < systemTracks.size(); ++t) {
    bool matchedAndGated = false;
    for (size_t k = 0; k < sensorTracks.size() && !matchedAndGated; ++k) {
      matchedAndGated = classMatch[t][k] == 1 && checkGating(systems[t], sensors[k]).second;
    }
    if (!matchedAndGated) continue;
    for (size_t j = 0; j < sensorTracks.size(); ++j) {
      if (classMatch[t][j] != 0) continue;
      gate[t][j] = false;
      cost[t][j] = blockedCost;
      // Only a mismatch that would have gated by itself is reported, and only if the option is on.
      // Distant tracks of another class are merely blocked.
      if (config_.moduleConfig.removeClassMismatches && checkGating(systems[t], sensors[j]).second) {
        mismatches.insert(static_cast<int>(j));
      }
    }
  }
}

void TrackAssociator::runJVA(int rows, int columns, const CostMatrix& cost, const GateMatrix& gate) {
  const size_t n = std::max(cost.rows(), cost.columns());
  if (n > static_cast<size_t>(maximumAssignmentSize)) {
    throw std::runtime_error("One of the JVA costMatrix dimensions was too big (>512)");
  }
  // A square matrix goes to the solver as it is; any other is padded.
  const double* block = cost.data();
  // For 2 system and 3 sensor tracks a third row of blocked costs is added. The solver may assign
  // it a column, but the loop over `rows` below never reads that row.
  if (cost.rows() != n || cost.columns() != n || static_cast<size_t>(rows) != n ||
      static_cast<size_t>(columns) != n) {
    padded_.assign(n * n, blockedCost);
    for (int i = 0; i < rows; ++i) std::copy(cost[i], cost[i] + columns, padded_.data() + i * n);
    block = padded_.data();
  }
  std::vector<int> rowsol(n, -1);
  JVA(static_cast<int>(n), block, rowsol.data());
  for (int i = 0; i < rows; ++i) {
    const int j = rowsol[i];
    // The solver gives every row a column, even if only blocked ones remain, so the gate has the
    // last word. Pairs are appended; callers clear the list first.
    if (j >= 0 && j < columns && gate[i][j]) associations.emplace_back(i, j);
  }
}

void TrackAssociator::sensorToSystemAssociation(const SensorTracks& sensorTracks, const SystemTracks& systemTracks,
                                                Source source, std::set<int>& mismatchIds) {
  associations.clear();
  if (!config_.moduleConfig.useJVA) {
    // The greedy way does no class matching and leaves `mismatchIds` as it was.
    runBasicSensorToSystem(sensorTracks, systemTracks, source);
    return;
  }
  checkAssignmentSize(systemTracks.size(), sensorTracks.size());
  CostMatrix& cost = cost_;
  GateMatrix& gate = gate_;
  ClassMatchMatrix& classMatch = classMatch_;
  sensorToSystemCostMatrix(sensorTracks, systemTracks, cost, gate, classMatch, source);
  std::set<int> mismatchColumns;
  handleClassMatching(sensorTracks, systemTracks, cost, gate, classMatch, mismatchColumns);
  // Column numbers mean something only within this call, so ids are handed out instead.
  for (const int column : mismatchColumns) mismatchIds.insert(sensorTracks[column]->id);
  runJVA(static_cast<int>(systemTracks.size()), static_cast<int>(sensorTracks.size()), cost, gate);

  // The solver uses each radar track at most once. In this mode the system tracks left over, if
  // they hold no radar track, take the first one that gates, in list order and not by cost, so one
  // radar track may appear in several pairs.
  if (!config_.moduleConfig.allowRadarToMultiple || source != Source::Radar) return;
  std::set<int> assignedRows;
  for (const auto& pair : associations) assignedRows.insert(pair.first);
  for (size_t t = 0; t < systemTracks.size(); ++t) {
    if (assignedRows.count(static_cast<int>(t)) || systemTracks[t]->hasTracks(Source::Radar)) continue;
    for (size_t k = 0; k < sensorTracks.size(); ++k) {
      if (gate[t][k]) {
        associations.emplace_back(static_cast<int>(t), static_cast<int>(k));
        assignedRows.insert(static_cast<int>(t));
        break;
      }
    }
  }
  // The additional pairs were appended at the end; sorting restores the order by system track.
  std::sort(associations.begin(), associations.end());
}

void TrackAssociator::runBasicSensorToSystem(const SensorTracks& sensorTracks, const SystemTracks& systemTracks,
                                             Source source) {
  const bool radarToMultiple = source == Source::Radar && config_.moduleConfig.allowRadarToMultiple;
  // Only system tracks without tracks of the source take one; listed once,
  // in order, rather than skipped once per sensor track.
  const std::vector<Holdings> held = holdingsOf(systemTracks);
  std::vector<size_t> open;
  for (size_t t = 0; t < systemTracks.size(); ++t) {
    if (!held[t].of(source)) open.push_back(t);
  }
  Occupancy occupancy(systemTracks);
  const std::vector<GateView> systems = gateViews(systemTracks);
  std::vector<char> taken(systemTracks.size(), 0);
  // Sensor tracks choose in list order, so an earlier one can take a system track that would have
  // suited a later one better. On equal cost the earlier system track wins.
  for (size_t k = 0; k < sensorTracks.size(); ++k) {
    const Track& sensor = *sensorTracks[k];
    if (!radarToMultiple && occupancy.occupied(sensor)) continue;
    const GateView view = gateView(sensor);
    int best = -1;
    double bestCost = std::numeric_limits<double>::max();
    for (const size_t t : open) {
      if (taken[t]) continue;
      const auto [cost, gated] = checkGating(systems[t], view);
      if (!gated) continue;
      if (cost < bestCost) {
        bestCost = cost;
        best = static_cast<int>(t);
      }
      // Here every open system track that gates is taken at once, and the cheapest one found plays
      // no part.
      if (radarToMultiple) {
        associations.emplace_back(static_cast<int>(t), static_cast<int>(k));
        taken[t] = 1;
      }
    }
    if (!radarToMultiple && best >= 0) {
      taken[static_cast<size_t>(best)] = 1;
      associations.emplace_back(best, static_cast<int>(k));
    }
  }
}

void TrackAssociator::systemToSystemCostMatrix(const SystemTracks& systemTracks, CostMatrix& cost, GateMatrix& gate,
                                               const std::set<int>& excludedIds) const {
  const size_t n = systemTracks.size();
  cost.assign(n, n, blockedCost);
  gate.assign(n, n, false);
  const std::vector<Holdings> held = holdingsOf(systemTracks);
  // Only a video-only and a radar-only track (or an empty one) merge, and
  // none whose id is excluded.
  std::vector<bool> mergeable(n);
  for (size_t i = 0; i < n; ++i) {
    mergeable[i] = !(held[i].video && held[i].radar) && excludedIds.count(systemTracks[i]->id) == 0;
  }
  const std::vector<GateView> views = gateViews(systemTracks);
  for (size_t r = 0; r < n; ++r) {
    if (!mergeable[r]) continue;
    const SystemTrack& row = *systemTracks[r];
    for (size_t c = 0; c < n; ++c) {
      if (r == c || !mergeable[c]) continue;
      // Two tracks that share a source stand for separate objects of that source and are not
      // merged.
      if ((held[r].video && held[c].video) || (held[r].radar && held[c].radar)) continue;
      const SystemTrack& column = *systemTracks[c];
      // Being strict, this fills at most one of the two cells for a pair: tracks created at 10 and
      // 20 meet only in the row of the first. Equal creation times give no pair.
      if (!(column.creationTime > row.creationTime)) continue;  // the older track stays
      const auto [value, gated] = checkGating(views[r], views[c]);
      if (gated) {
        cost[r][c] = value;
        gate[r][c] = true;
      }
    }
  }
}

void TrackAssociator::systemToSystemAssociation(const SystemTracks& systemTracks, const std::set<int>& excludedIds) {
  associations.clear();
  if (!config_.moduleConfig.useJVA) {
    runBasicSystemToSystem(systemTracks, excludedIds);
    return;
  }
  checkAssignmentSize(systemTracks.size(), systemTracks.size());
  CostMatrix& cost = cost_;
  GateMatrix& gate = gate_;
  systemToSystemCostMatrix(systemTracks, cost, gate, excludedIds);
  const int n = static_cast<int>(systemTracks.size());
  // Rows and columns are the same tracks, so the solver may use one track as a row in one pair and
  // as a column in another.
  runJVA(n, n, cost, gate);
  // Of two pairs with exactly equal cost the later one is kept.
  std::map<double, std::pair<int, int>> byCost;
  for (const auto& pair : associations) byCost[cost[pair.first][pair.second]] = pair;
  associations.clear();
  std::set<int> used;
  // The map runs from the lowest cost up, and a pair is dropped if either track is already used.
  // With (0, 1) at 0.4 and (1, 2) at 0.3, only (1, 2) remains. The result is ordered by cost, not
  // by index.
  for (const auto& [value, pair] : byCost) {
    if (used.count(pair.first) || used.count(pair.second)) continue;
    used.insert(pair.first);
    used.insert(pair.second);
    associations.push_back(pair);
  }
}

void TrackAssociator::runBasicSystemToSystem(const SystemTracks& systemTracks, const std::set<int>& excludedIds) {
  const std::vector<Holdings> held = holdingsOf(systemTracks);
  // Only tracks without radar tracks are candidates.
  std::vector<size_t> candidates;
  for (size_t c = 0; c < systemTracks.size(); ++c) {
    if (!held[c].radar) candidates.push_back(c);
  }
  const std::vector<GateView> views = gateViews(systemTracks);
  std::set<int> usedIds;
  for (size_t t = 0; t < systemTracks.size(); ++t) {
    const SystemTrack& track = *systemTracks[t];
    // Only a radar-only track that is not excluded can be paired: for any
    // other the search below would be thrown away.
    if (held[t].video || !held[t].radar || excludedIds.count(track.id)) continue;
    int best = -1;
    double bestCost = std::numeric_limits<double>::max();
    for (const size_t c : candidates) {
      const SystemTrack& candidate = *systemTracks[c];
      if (usedIds.count(candidate.id)) continue;
      const auto [cost, gated] = checkGating(views[t], views[c]);
      if (gated && cost < bestCost) {
        bestCost = cost;
        best = static_cast<int>(c);
      }
    }
    if (best < 0) continue;
    const SystemTrack& candidate = *systemTracks[best];
    if (!held[best].video || excludedIds.count(candidate.id)) continue;
    // The older track comes first in the pair, as in the matrix way. On equal creation times the
    // radar track does, whereas the matrix way forms no pair.
    if (track.creationTime > candidate.creationTime) {
      usedIds.insert(track.id);
      associations.emplace_back(best, static_cast<int>(t));
    } else {
      usedIds.insert(candidate.id);
      associations.emplace_back(static_cast<int>(t), best);
    }
  }
}

}  // namespace scw::RadarVideoFusion
