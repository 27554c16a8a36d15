// One fused object of the radar-video fusion: a track whose state is the
// information-form sum of the radar and video sensor tracks it holds, with
// a five-value track-probability window, the point and time at which it
// entered the image, and the bookkeeping of the detection priority.
// Used only on the bus dispatcher thread.
//
//   auto system = std::make_shared<SystemTrack>(videoTrack, 7);
//   system->updateState(radarTrack);       // fuses the radar track in
//   system->predict(now);
//   system->pruneSensorTracksByCoastingTime(Source::Video);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "radar/model/Track.h"

namespace scw::RadarVideoFusion {

class SystemTrack : public Track {
 public:
  using SensorTrackMap = std::map<int32_t, std::shared_ptr<Track>>;

  SystemTrack(std::shared_ptr<Track> track, int32_t id);
  ~SystemTrack() override = default;

  void predict(double time) override;
  double getAge() const override;
  double getClassProbability() const override;
  std::optional<double> getSpeed() const override;
  std::optional<std::pair<double, double>> getDirection() const override;
  std::optional<SphericalCoordinate> getLocation() const override;
  std::optional<GeoCoordinate> getGeoLocation() const override;
  std::string getClassName() const override;
  std::string getColorName() const override;
  double getColorProbability() const override;
  std::string getUpperClothingColorName() const override;
  double getUpperClothingColorProbability() const override;
  std::string getLowerClothingColorName() const override;
  double getLowerClothingColorProbability() const override;

  // Fuses the track in; a newer version of a held track replaces the old
  // one's information instead of adding to it.
  void updateState(std::shared_ptr<Track> track);
  // Removes the track's information, unless it is the last one held.
  void applyDefusion(const Track& track);
  void pruneSensorTracksByIdx(const Source& source, int32_t id);
  // Drops the tracks of the source that coasted 0.5 s or more.
  void pruneSensorTracksByCoastingTime(const Source& source);
  // The same with another limit (seconds).
  void pruneSensorTracksByCoastingTime(const Source& source, double limit);
  void prune();
  void setCoastingTimeTracks(double dt);

  void updateClass(const Track& track);
  void updateColor(const Track& track);
  void updateUpperClothingColor(const Track& track);
  void updateLowerClothingColor(const Track& track);
  bool updateOriginAndStartTime();

  // Multiplies the odds of the window mean by the gain.
  void updateTrackProbability(double gain);
  double getTrackProbability() const;
  void updateIsConfident();

  bool hasSource(Source source) const;
  bool hasTracks(Source source) const;
  bool hasCoastingTracks(Source source) const;
  bool hasCoastingTracksTooLong(Source source, double limit) const;
  // Throws std::out_of_range for a source without an entry.
  const SensorTrackMap& getSensorTracks(Source source) const;
  // The held track of the source with the lowest id, or null.
  const Track* firstSensorTrack(Source source) const;

  bool hasClass = false;
  bool hasColor = false;
  bool hasUpperClothingColor = false;
  bool hasLowerClothingColor = false;
  bool isConfirmed = false;
  double startTime = 0.0;
  std::map<Source, SensorTrackMap> sensorTracks;
  std::vector<double> trackProbabilities;  // newest first
  bool priorityConfirmedFused = false;
  bool priorityOutsideVideoRange = false;
  bool priorityOutsideRadarRange = false;
  bool priorityLongLived = false;
  bool priorityTravelled = false;
  int videoMissCount = 0;
  std::string annotationType;
  std::vector<int32_t> annotatedRadarIds;

 private:
  void setFromInformation(const Matrix6& information, const Vector6& informationVector);
  void boxFromFirstRadarTrack();
};

}  // namespace scw::RadarVideoFusion
