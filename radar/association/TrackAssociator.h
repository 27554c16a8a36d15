// Which sensor track of a scene belongs to which system track, and which
// system tracks describe one object: gating on statistical distances, class
// and occupancy rules, then an optimal dense assignment (Jonker-Volgenant)
// or a greedy one. Used on the bus dispatcher thread only.
//
//   TrackAssociator associator(config);
//   associator.sensorToSystemAssociation(sensorTracks, systemTracks, Source::Video, mismatches);
//   for (auto [system, sensor] : associator.associations) ...
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/model/SystemTrack.h"
#include "radar/model/Track.h"

namespace scw::RadarVideoFusion {

using SensorTracks = std::vector<std::shared_ptr<Track>>;
using SystemTracks = std::vector<std::shared_ptr<SystemTrack>>;

// A rows x columns matrix in one contiguous buffer, row by row. assign keeps
// the buffer, so a matrix reused between cycles allocates only as it grows.
template <typename T>
class FlatMatrix {
 public:
  FlatMatrix() = default;
  FlatMatrix(size_t rows, size_t columns, T value = T()) { assign(rows, columns, value); }
  void assign(size_t rows, size_t columns, T value) {
    rows_ = rows;
    columns_ = columns;
    data_.assign(rows * columns, value);
  }
  T* operator[](size_t row) { return data_.data() + row * columns_; }
  const T* operator[](size_t row) const { return data_.data() + row * columns_; }
  const T* data() const { return data_.data(); }
  size_t rows() const { return rows_; }
  size_t columns() const { return columns_; }

 private:
  size_t rows_ = 0;
  size_t columns_ = 0;
  std::vector<T> data_;
};

using CostMatrix = FlatMatrix<double>;
using GateMatrix = FlatMatrix<char>;
using ClassMatchMatrix = FlatMatrix<int>;

// The largest square the solver takes.
constexpr int maximumAssignmentSize = 512;
// The cost of a pair that must not be associated, and the padding.
constexpr double blockedCost = 9999.0;

// Solves the dense n x n assignment (costs row by row) for the least total
// cost; rowsol[i] is the column of row i. colsol, u and v are the column
// solution and the dual prices.
void jvaSolve(int n, const double* costs, int* rowsol, int* colsol, double* u, double* v);
void JVA(int n, const double* costs, int* rowsol);

class TrackAssociator {
 public:
  explicit TrackAssociator(const Config& config);

  // Pairs (system track index, sensor track index); ids of sensor tracks
  // that gate but disagree in class go to mismatchIds.
  void sensorToSystemAssociation(const SensorTracks& sensorTracks, const SystemTracks& systemTracks, Source source,
                                 std::set<int>& mismatchIds);
  // Pairs (index of the track that stays, index of the track merged into it).
  void systemToSystemAssociation(const SystemTracks& systemTracks, const std::set<int>& excludedIds);

  // (cost, gated); a class outside the supported ones never gates.
  std::pair<double, bool> checkGating(const Track& a, const Track& b) const;
  bool haveMatchingClasses(const SystemTrack& system, const Track& sensor, Source source) const;
  bool isSupportedClass(const Track& track) const;
  bool isOccupied(const Track& track, const SystemTracks& systemTracks) const;

  void sensorToSystemCostMatrix(const SensorTracks& sensorTracks, const SystemTracks& systemTracks, CostMatrix& cost,
                                GateMatrix& gate, ClassMatchMatrix& classMatch, Source source) const;
  void handleClassMatching(const SensorTracks& sensorTracks, const SystemTracks& systemTracks, CostMatrix& cost,
                           GateMatrix& gate, const ClassMatchMatrix& classMatch, std::set<int>& mismatches) const;
  void systemToSystemCostMatrix(const SystemTracks& systemTracks, CostMatrix& cost, GateMatrix& gate,
                                const std::set<int>& excludedIds) const;
  // Throws std::runtime_error when a dimension exceeds 512.
  void runJVA(int rows, int columns, const CostMatrix& cost, const GateMatrix& gate);
  void runBasicSensorToSystem(const SensorTracks& sensorTracks, const SystemTracks& systemTracks, Source source);
  void runBasicSystemToSystem(const SystemTracks& systemTracks, const std::set<int>& excludedIds);

  std::vector<std::pair<int, int>> associations;

  // What gating reads of one track beyond its state and covariance (the
  // virtual getters and the class lookup), taken once per association
  // instead of once per pair.
  struct GateView {
    const Track* track;
    bool supported;
    std::optional<double> speed;
    double age;
    double uvSpeed;
  };
  GateView gateView(const Track& track) const;
  template <typename Tracks>
  std::vector<GateView> gateViews(const Tracks& tracks) const {
    std::vector<GateView> views;
    views.reserve(tracks.size());
    for (const auto& track : tracks) views.push_back(gateView(*track));
    return views;
  }
  // checkGating on views.
  std::pair<double, bool> checkGating(const GateView& a, const GateView& b) const;

 private:
  Config config_;
  // Scratch kept between cycles, so that the matrices are not reallocated.
  CostMatrix cost_;
  GateMatrix gate_;
  ClassMatchMatrix classMatch_;
  std::vector<double> padded_;
};

}  // namespace scw::RadarVideoFusion
