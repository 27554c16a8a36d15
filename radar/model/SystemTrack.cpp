/*
 * Keeps one fused estimate as a sum of information over the radar and video tracks it holds. The
 * constructor copies the first track's estimate; updateState adds a further track or swaps in a
 * newer version of a held one, and pruning subtracts a track's share before dropping it. predict
 * moves the fused state and the held tracks to the same time, which those subtractions depend on.
 * Labels come from video once it has supplied one and otherwise from the lowest-id radar track,
 * which also provides speed, direction and location.
 */
#include "radar/model/SystemTrack.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <Eigen/Cholesky>

#include "radar/model/Transforms.h"

namespace scw::RadarVideoFusion {

namespace {

const char* const unknown = "unknown";
constexpr int windowLength = 5;
constexpr double coastingPruneLimit = 0.5;  // seconds; fixed, not configurable

// No success check: a singular matrix gives whatever the solution is.
Matrix6 inverse(const Matrix6& m) { return m.ldlt().solve(Matrix6::Identity()); }

// A covariance P and state x as P^-1 and P^-1 x, a form in which independent estimates combine by
// addition. In one dimension, states 10 and 12 with variance 4 each give (0.25, 2.5) and (0.25,
// 3); the sum (0.5, 5.5) means variance 2 and state 11.
struct Information {
  Matrix6 matrix;
  Vector6 vector;
};

Information informationOf(const Matrix6& covariance, const Vector6& state) {
  Information info;
  info.matrix = inverse(covariance);
  info.vector = info.matrix * state;
  return info;
}

Information informationOf(const Track& track) { return informationOf(track.covariance, track.state); }

}  // namespace

SystemTrack::SystemTrack(std::shared_ptr<Track> track, int32_t id) : Track(id) {
  state = track->state;
  covariance = track->covariance;
  timestamp = track->timestamp;
  creationTime = track->creationTime;
  // Creates empty entries for both sources, so getSensorTracks does not throw for a source that
  // has no track yet.
  sensorTracks[Source::Radar];
  sensorTracks[Source::Video];
  trackProbabilities.assign(windowLength, 0.5);
  updateClass(*track);
  box = track->box;
  origin = track->origin;
  startTime = track->creationTime;
  // Read before the move below, which leaves the pointer empty.
  const Source source = track->source;
  const int32_t trackId = track->id;
  sensorTracks[source][trackId] = std::move(track);
}

void SystemTrack::predict(double time) {
  // Has to run before Track::predict, which sets timestamp to the new time and would make this
  // difference zero.
  setCoastingTimeTracks(time - timestamp);
  Track::predict(time);
  for (const Source source : {Source::Radar, Source::Video}) {
    for (auto& [id, track] : sensorTracks[source]) track->predict(time);
  }
  updateOriginAndStartTime();
}

void SystemTrack::setCoastingTimeTracks(double dt) {
  for (auto& [source, tracks] : sensorTracks) {
    for (auto& [id, track] : tracks) track->coastingTime += dt;
  }
}

void SystemTrack::setFromInformation(const Matrix6& information, const Vector6& informationVector) {
  covariance = inverse(information);
  state = covariance * informationVector;
}

void SystemTrack::updateState(std::shared_ptr<Track> track) {
  const Source source = track->source;
  SensorTrackMap& tracks = sensorTracks[source];
  const Information fused = informationOf(covariance, state);
  const Information added = informationOf(*track);
  const auto held = tracks.find(track->id);
  if (held != tracks.end()) {
    track->coastingTime = 0.0;
    const Information removed = informationOf(*held->second);
    // The held version's information is already in the fused sum, so it is taken out as the new
    // one goes in; adding alone would count the same track twice.
    setFromInformation(fused.matrix - removed.matrix + added.matrix, fused.vector - removed.vector + added.vector);
    // The first creation time carries over, so getAge spans the updates of a track instead of
    // restarting at each one.
    track->creationTime = held->second->creationTime;
    held->second = track;
  } else {
    setFromInformation(fused.matrix + added.matrix, fused.vector + added.vector);
    tracks[track->id] = track;
  }
  // A radar box is taken only while no video track is held.
  if (source == Source::Video || (source == Source::Radar && sensorTracks[Source::Video].empty())) box = track->box;
  updateOriginAndStartTime();
}

void SystemTrack::applyDefusion(const Track& track) {
  // Subtracting the only track would leave no information to invert, so the last estimate stays.
  // The count still includes the track being removed, which is why the pruning methods defuse
  // before they erase.
  if (sensorTracks[Source::Video].size() + sensorTracks[Source::Radar].size() <= 1) return;
  const Information fused = informationOf(covariance, state);
  const Information removed = informationOf(track);
  setFromInformation(fused.matrix - removed.matrix, fused.vector - removed.vector);
}

void SystemTrack::boxFromFirstRadarTrack() {
  if (const Track* radar = firstSensorTrack(Source::Radar)) box = radar->box;
}

void SystemTrack::pruneSensorTracksByIdx(const Source& source, int32_t id) {
  if (!hasTracks(source)) return;
  SensorTrackMap& tracks = sensorTracks[source];
  const auto held = tracks.find(id);
  if (held == tracks.end()) return;
  applyDefusion(*held->second);
  tracks.erase(held);
  if (source == Source::Video) boxFromFirstRadarTrack();
}

void SystemTrack::pruneSensorTracksByCoastingTime(const Source& source) {
  pruneSensorTracksByCoastingTime(source, coastingPruneLimit);
}

void SystemTrack::pruneSensorTracksByCoastingTime(const Source& source, double limit) {
  SensorTrackMap& tracks = sensorTracks[source];
  for (auto it = tracks.begin(); it != tracks.end();) {
    // Reaching the limit is enough here, while hasCoastingTracksTooLong needs more than the limit.
    if (it->second->coastingTime >= limit) {
      applyDefusion(*it->second);
      it = tracks.erase(it);
      if (source == Source::Video) boxFromFirstRadarTrack();
    } else {
      ++it;
    }
  }
}

void SystemTrack::prune() {
  // Radar goes first, so a video track removed afterwards can hand the box only to a radar track
  // that survived. If all tracks of both sources have expired, the estimate left over is that of
  // the last video track.
  pruneSensorTracksByCoastingTime(Source::Radar);
  pruneSensorTracksByCoastingTime(Source::Video);
}

void SystemTrack::updateClass(const Track& track) {
  // An unknown label leaves the earlier one in place, so a known class outlives updates without
  // one. hasClass then stays set and ends the fallback in getClassName.
  if (track.source != Source::Video || track.getClassName() == unknown) return;
  hasClass = true;
  className = track.getClassName();
  classProbability = track.getClassProbability();
}

void SystemTrack::updateColor(const Track& track) {
  if (track.source != Source::Video || track.getColorName() == unknown) return;
  hasColor = true;
  colorName = track.getColorName();
  colorProbability = track.getColorProbability();
}

void SystemTrack::updateUpperClothingColor(const Track& track) {
  if (track.source != Source::Video || track.getUpperClothingColorName() == unknown) return;
  hasUpperClothingColor = true;
  upperClothingColorName = track.getUpperClothingColorName();
  upperClothingColorProbability = track.getUpperClothingColorProbability();
}

void SystemTrack::updateLowerClothingColor(const Track& track) {
  if (track.source != Source::Video || track.getLowerClothingColorName() == unknown) return;
  hasLowerClothingColor = true;
  lowerClothingColorName = track.getLowerClothingColorName();
  lowerClothingColorProbability = track.getLowerClothingColorProbability();
}

bool SystemTrack::updateOriginAndStartTime() {
  // Once the origin lies inside the image, neither it nor startTime changes here again.
  if (isInsideImage(origin[0], origin[1])) return false;
  // On entering the image, the origin goes to where the line from the old origin to the state
  // meets the border. While the state is still outside, the origin just follows it.
  if (isInsideImage(state[0], state[2])) {
    const auto crossing = intersectionWithImageBorder(origin[0], origin[1], state[0], state[2]);
    origin = Eigen::Vector2d(crossing.second, crossing.first);
  } else {
    origin = Eigen::Vector2d(state[0], state[2]);
  }
  startTime = timestamp;
  return true;
}

double SystemTrack::getTrackProbability() const {
  if (trackProbabilities.empty()) return 0.0;
  // Divides by the fixed length, so this is a mean only while the window holds exactly five
  // values.
  return std::accumulate(trackProbabilities.begin(), trackProbabilities.end(), 0.0) / windowLength;
}

void SystemTrack::updateTrackProbability(double gain) {
  const double p = getTrackProbability();
  if (trackProbabilities.empty()) return;
  // Moves each value one place back; the oldest wraps round to the front and is overwritten next.
  std::rotate(trackProbabilities.rbegin(), trackProbabilities.rbegin() + 1, trackProbabilities.rend());
  // With p = 0.5 and a gain of 4 this is 0.5 / (0.25 + 0.75 * 0.5) = 0.8, so odds of 1 become 4.
  // It fills one of five places: a window of 0.5 values then averages 0.56.
  trackProbabilities.front() = p / (1.0 / gain + (1.0 - 1.0 / gain) * p);
}

void SystemTrack::updateIsConfident() {
  // One radar track is enough; without any, the lowest-id video track decides alone.
  if (hasTracks(Source::Radar)) {
    isConfident = true;
  } else if (const Track* video = firstSensorTrack(Source::Video)) {
    isConfident = video->isConfident;
  } else {
    isConfident = false;
  }
}

// True for an empty entry as well, unlike hasTracks.
bool SystemTrack::hasSource(Source source) const { return sensorTracks.count(source) > 0; }

bool SystemTrack::hasTracks(Source source) const {
  const auto entry = sensorTracks.find(source);
  return entry != sensorTracks.end() && !entry->second.empty();
}

// predict raises the coasting time and updateState resets it for a held track, so with a limit of
// zero this finds tracks that were predicted forward since their last update.
bool SystemTrack::hasCoastingTracks(Source source) const { return hasCoastingTracksTooLong(source, 0.0); }

bool SystemTrack::hasCoastingTracksTooLong(Source source, double limit) const {
  const auto entry = sensorTracks.find(source);
  if (entry == sensorTracks.end()) return false;
  return std::any_of(entry->second.begin(), entry->second.end(),
                     [limit](const auto& held) { return held.second->coastingTime > limit; });
}

const SystemTrack::SensorTrackMap& SystemTrack::getSensorTracks(Source source) const { return sensorTracks.at(source); }

const Track* SystemTrack::firstSensorTrack(Source source) const {
  const auto entry = sensorTracks.find(source);
  if (entry == sensorTracks.end() || entry->second.empty()) return nullptr;
  return entry->second.begin()->second.get();
}

double SystemTrack::getAge() const {
  const Track* video = firstSensorTrack(Source::Video);
  return video ? video->timestamp - video->creationTime : -1.0;
}

std::optional<double> SystemTrack::getSpeed() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return radar ? radar->getSpeed() : std::nullopt;
}

std::optional<std::pair<double, double>> SystemTrack::getDirection() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return radar ? radar->getDirection() : std::nullopt;
}

std::optional<SphericalCoordinate> SystemTrack::getLocation() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return radar ? radar->getLocation() : std::nullopt;
}

std::optional<GeoCoordinate> SystemTrack::getGeoLocation() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return radar ? radar->getGeoLocation() : std::nullopt;
}

// The attributes fall back to the radar track's until video supplied one.
std::string SystemTrack::getClassName() const {
  // With neither a video label nor a radar track, the result is the "unknown" set by the Track(id)
  // constructor.
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasClass && radar ? radar->getClassName() : className;
}

double SystemTrack::getClassProbability() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasClass && radar ? radar->getClassProbability() : classProbability;
}

std::string SystemTrack::getColorName() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasColor && radar ? radar->getColorName() : colorName;
}

double SystemTrack::getColorProbability() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasColor && radar ? radar->getColorProbability() : colorProbability;
}

std::string SystemTrack::getUpperClothingColorName() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasUpperClothingColor && radar ? radar->getUpperClothingColorName() : upperClothingColorName;
}

double SystemTrack::getUpperClothingColorProbability() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasUpperClothingColor && radar ? radar->getUpperClothingColorProbability() : upperClothingColorProbability;
}

std::string SystemTrack::getLowerClothingColorName() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasLowerClothingColor && radar ? radar->getLowerClothingColorName() : lowerClothingColorName;
}

double SystemTrack::getLowerClothingColorProbability() const {
  const Track* radar = firstSensorTrack(Source::Radar);
  return !hasLowerClothingColor && radar ? radar->getLowerClothingColorProbability() : lowerClothingColorProbability;
}

}  // namespace scw::RadarVideoFusion
