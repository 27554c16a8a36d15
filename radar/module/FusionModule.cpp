#include "radar/module/FusionModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw::RadarVideoFusion {

ObjectIdGenerator* ObjectIdGenerator::instance = nullptr;

int64_t toTicks(double seconds, double ticksPerSecond) {
  const double ticks = seconds * ticksPerSecond;
  // 2^63 is exact in a double; every double below it converts.
  constexpr double limit = 9223372036854775808.0;
  if (std::isnan(ticks)) return 0;
  if (ticks >= limit) return std::numeric_limits<int64_t>::max();
  if (ticks < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ticks);
}

int32_t ObjectIdGenerator::next() {
  // Wraps to 0 instead of going negative.
  counter_ = counter_ == INT32_MAX ? 0 : counter_ + 1;
  return counter_;
}

namespace {

// Seconds a sensor track may coast through the other source's cycles: its
// own scenes may reach us that much later than the other's (a busy thread,
// a backlog) and still refresh it. It goes only once the other source's
// scenes are that far behind this one's as well: after a stall of the whole
// bus its scenes come right behind, however long the clock ran meanwhile.
constexpr double silentSourceCoastingLimit = 1.0;

Source otherSource(Source source) {
  return source == Source::Video ? Source::Radar : Source::Video;
}

// Fuses a sensor track into the system track: its state, its window and its
// class.
void takeIn(SystemTrack& system, std::shared_ptr<Track> track) {
  system.updateState(track);
  system.updateTrackProbability(track->trackProbabilityGain);
  system.updateClass(*track);
}

// Drops a sensor track that no longer fits its fused system track. When the
// system track held one sensor track of each source, the side that has been
// in it longer goes instead; on equal ages the misfit.
void pruneMisfit(SystemTrack& system, const std::map<Source, SystemTrack::SensorTrackMap>& before,
                 Source source, int32_t id) {
  const Source other = otherSource(source);
  const SystemTrack::SensorTrackMap& same = before.at(source);
  const SystemTrack::SensorTrackMap& otherBefore = before.at(other);
  if (same.size() == 1 && otherBefore.size() == 1) {
    const Track& a = *otherBefore.begin()->second;
    const Track& b = *same.begin()->second;
    if (a.timestamp - a.creationTime > b.timestamp - b.creationTime) {
      system.pruneSensorTracksByIdx(other, a.id);
      return;
    }
  }
  system.pruneSensorTracksByIdx(source, id);
}

template <typename Ids>
void eraseByIds(std::vector<std::shared_ptr<SystemTrack>>& tracks, const Ids& ids) {
  if (ids.empty()) return;
  tracks.erase(
      std::remove_if(tracks.begin(), tracks.end(), [&ids](const auto& t) { return ids.count(t->id) > 0; }),
      tracks.end());
}

}  // namespace

FusionModule::FusionModule(const Config& config)
    : config(config), associator(config), autocalibrationHandler(config), motionAnalyzer(config) {
  ObjectIdGenerator::instance = &idGenerator;
}

FusionModule::~FusionModule() {
  if (ObjectIdGenerator::instance == &idGenerator) ObjectIdGenerator::instance = nullptr;
}

void FusionModule::cycle(const Source& source, double time, std::vector<std::shared_ptr<Track>>& tracks) {
  const double cycleTime = syncIncomingTracks(time, tracks);
  predictTracks(cycleTime);
  update(source, tracks);
  initializeAll(tracks);
  lastSensorTracks[source] = tracks;
  double& latest = latestSceneTimes[source];
  latest = std::max(latest, time);
  management(source);
  // The scene's own time, not the cycle time.
  if (source == Source::Radar) handleAutocalibration(source, time);
}

double FusionModule::syncIncomingTracks(double time, std::vector<std::shared_ptr<Track>>& tracks) {
  const auto sinceEpoch = ovk::clock::steadyNow().time_since_epoch();
  const int64_t micros = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000;
  const double clock = static_cast<double>(micros) / 1e6;
  const double cycleTime = std::max(time, clock);
  now = cycleTime;
  for (const auto& track : tracks) {
    if (track->timestamp < cycleTime) track->predict(cycleTime);
  }
  return cycleTime;
}

void FusionModule::predictTracks(double time) {
  for (const auto& system : systemTracks) {
    if (system->timestamp < time) system->predict(time);
  }
  for (const Source source : {Source::Radar, Source::Video}) {
    for (const auto& track : lastSensorTracks[source]) {
      if (track->timestamp < time) track->predict(time);
    }
  }
}

void FusionModule::update(const Source& source, const std::vector<std::shared_ptr<Track>>& tracks) {
  std::map<int, std::shared_ptr<Track>> incoming;
  for (const auto& track : tracks) incoming[track->id] = track;  // the later one wins
  std::set<int> splitIds;
  std::set<std::shared_ptr<SystemTrack>> refreshed;
  for (const auto& system : systemTracks) {
    if (!system->hasTracks(source)) continue;
    refreshHeldTracks(*system, source, incoming, splitIds);
    if (system->hasTracks(source)) refreshed.insert(system);
  }
  if (source == Source::Radar) mergeSameObjects(splitIds);
  associateNewTracks(source, tracks, refreshed);
  ageUnrefreshedTracks(refreshed);
}

void FusionModule::refreshHeldTracks(SystemTrack& system, const Source& source,
                                     const std::map<int, std::shared_ptr<Track>>& incoming,
                                     std::set<int>& splitIds) {
  const bool fused = system.hasTracks(Source::Radar) && system.hasTracks(Source::Video);
  const std::map<Source, SystemTrack::SensorTrackMap> snapshot = system.sensorTracks;
  std::vector<int32_t> misfits;
  for (const auto& [id, held] : snapshot.at(source)) {
    const auto found = incoming.find(id);
    if (found == incoming.end()) continue;  // keeps coasting
    auto fresh = std::make_shared<Track>(*found->second);
    const bool gated = associator.checkGating(system, *fresh).second;
    if (fused && !gated) {
      misfits.push_back(fresh->id);
      splitIds.insert(system.id);
    } else if (config.moduleConfig.removeClassMismatches && fused && gated &&
               !associator.haveMatchingClasses(system, *fresh, source)) {
      misfits.push_back(fresh->id);
    }
    takeIn(system, std::move(fresh));
  }
  for (const int32_t id : misfits) pruneMisfit(system, snapshot, source, id);
}

void FusionModule::mergeSameObjects(const std::set<int>& splitIds) {
  if (systemTracks.size() < 2) return;
  if (!associate([&] { associator.systemToSystemAssociation(systemTracks, splitIds); })) return;
  std::set<int> absorbed;
  for (const auto& [i, j] : associator.associations) {
    merge(*systemTracks.at(i), *systemTracks.at(j));
    absorbed.insert(systemTracks.at(j)->id);
  }
  eraseByIds(systemTracks, absorbed);
}

void FusionModule::associateNewTracks(const Source& source, const std::vector<std::shared_ptr<Track>>& tracks,
                                      std::set<std::shared_ptr<SystemTrack>>& refreshed) {
  if (systemTracks.empty() || tracks.empty() || !associate([&] {
        associator.sensorToSystemAssociation(tracks, systemTracks, source, classMismatchIds);
      })) {
    return;
  }
  for (const auto& [i, j] : associator.associations) {
    const auto& system = systemTracks.at(i);
    const auto& track = tracks.at(j);
    // At most one new sensor track of a source, and none when it holds one.
    if (system->hasTracks(track->source)) continue;
    takeIn(*system, std::make_shared<Track>(*track));
    refreshed.insert(system);
  }
}

void FusionModule::ageUnrefreshedTracks(const std::set<std::shared_ptr<SystemTrack>>& refreshed) {
  // Gain 1.0 pushes the current mean into the window. The configured
  // negative gains are deliberately not applied.
  for (const auto& system : systemTracks) {
    if (refreshed.count(system) == 0) system->updateTrackProbability(1.0);
  }
}

template <typename Association>
bool FusionModule::associate(Association association) {
  try {
    association();
    associationTooLarge_ = false;
    return true;
  } catch (const std::runtime_error& error) {
    // Too many tracks for the solver: the cycle goes on without this
    // association. Logged once until an association succeeds again.
    if (!associationTooLarge_) ovk::log::write(LOG_ERR, "Track association skipped: %s\n", error.what());
    associationTooLarge_ = true;
    return false;
  }
}

void FusionModule::merge(SystemTrack& remaining, SystemTrack& absorbed) {
  const Source from = absorbed.hasTracks(Source::Video) ? Source::Video : Source::Radar;
  const SystemTrack::SensorTrackMap& tracks = absorbed.sensorTracks.at(from);
  if (tracks.empty()) return;  // a system track always holds one; nothing to carry over otherwise
  takeIn(remaining, tracks.begin()->second);
}

void FusionModule::initialize(std::shared_ptr<Track> track) {
  for (const auto& system : systemTracks) {
    if (system->sensorTracks.at(track->source).count(track->id) > 0) return;
  }
  if (config.moduleConfig.removeClassMismatches && classMismatchIds.count(track->id) > 0) return;
  // A newer module that is gone again leaves no generator behind.
  ObjectIdGenerator* ids = ObjectIdGenerator::instance ? ObjectIdGenerator::instance : &idGenerator;
  systemTracks.push_back(std::make_shared<SystemTrack>(std::move(track), ids->next()));
}

void FusionModule::initializeAll(const std::vector<std::shared_ptr<Track>>& tracks) {
  // What initialize does per track, with the held ids of each source
  // gathered once instead of searched in every system track per track.
  std::map<Source, std::unordered_set<int>> heldIds;
  for (const auto& track : tracks) {
    auto [held, fresh] = heldIds.try_emplace(track->source);
    if (fresh) {
      for (const auto& system : systemTracks) {
        for (const auto& entry : system->sensorTracks.at(track->source)) held->second.insert(entry.first);
      }
    }
    if (held->second.count(track->id) > 0) continue;
    if (config.moduleConfig.removeClassMismatches && classMismatchIds.count(track->id) > 0) continue;
    ObjectIdGenerator* ids = ObjectIdGenerator::instance ? ObjectIdGenerator::instance : &idGenerator;
    systemTracks.push_back(std::make_shared<SystemTrack>(track, ids->next()));
    held->second.insert(track->id);
  }
}

void FusionModule::management(const Source& source) {
  const auto& m = config.moduleConfig;
  const auto own = latestSceneTimes.find(source);
  const auto other = latestSceneTimes.find(otherSource(source));
  const bool otherBehind = own == latestSceneTimes.end() || other == latestSceneTimes.end() ||
                           own->second - other->second >= silentSourceCoastingLimit;
  for (const auto& system : systemTracks) {
    const double mean = system->getTrackProbability();
    if (m.systemTrackConfirmationLimitUpper < mean) {
      system->isConfirmed = true;
    } else if (system->isConfirmed) {
      system->isConfirmed = m.systemTrackConfirmationLimitLower < mean;
    }
    for (const Source held : {Source::Radar, Source::Video}) {
      if (held == source) {
        system->pruneSensorTracksByCoastingTime(held);
      } else if (otherBehind) {
        system->pruneSensorTracksByCoastingTime(held, silentSourceCoastingLimit);
      }
    }
    system->updateIsConfident();
  }
  systemTracks.erase(std::remove_if(systemTracks.begin(), systemTracks.end(),
                                    [](const auto& s) {
                                      return !s->hasTracks(Source::Radar) && !s->hasTracks(Source::Video);
                                    }),
                     systemTracks.end());
  if (m.allowRadarToMultiple) {
    std::set<int> fusedRadarIds;
    for (const auto& s : systemTracks) {
      if (!s->hasTracks(Source::Radar) || !s->hasTracks(Source::Video)) continue;
      for (const auto& held : s->sensorTracks.at(Source::Radar)) fusedRadarIds.insert(held.first);
    }
    std::set<int> duplicates;
    for (const auto& s : systemTracks) {
      const auto& radar = s->sensorTracks.at(Source::Radar);
      if (radar.size() != 1 || s->hasTracks(Source::Video)) continue;
      if (fusedRadarIds.count(radar.begin()->first) > 0) duplicates.insert(s->id);
    }
    eraseByIds(systemTracks, duplicates);
  }
  classMismatchIds.clear();
}

void FusionModule::handleAutocalibration(const Source& source, double time) {
  if (source != Source::Radar) return;
  autocalibrationHandler.handleUpdate(systemTracks, lastSensorTracks[Source::Video],
                                      toTicks(time, 1e9));
}

bool FusionModule::trackedOdHasMotion(int id, double x, double y) {
  return motionAnalyzer.updateAndCheckMotion(id, x, y);
}

void FusionModule::clear() {
  systemTracks.clear();
  for (auto& entry : lastSensorTracks) entry.second.clear();
  latestSceneTimes.clear();
}

}  // namespace scw::RadarVideoFusion
