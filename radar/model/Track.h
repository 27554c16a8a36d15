// The sensor track of the radar-video fusion: one radar or video object of a
// scene, as a six-element state with its covariance in one coordinate
// system, with its labels, box and optional radar measurements. Tracks are
// made with std::make_shared and used only on the bus dispatcher thread.
//
//   auto track = std::make_shared<Track>(state, covariance, time, id, Source::Video,
//                                        CoordinateSystem::Camera, "human", 0.9, ...);
//   track->predict(now);
//   double d = track->statisticalDistance(*other);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "radar/model/Filter.h"
#include "radar/model/State.h"

namespace scw::RadarVideoFusion {

class Camera;
class Sensor;

enum class Source : int { Video = 0, Radar = 2, System = 3 };
enum class CoordinateSystem : int { Global = 0, Sensor = 1, Camera = 2, Screen = 3 };

struct SphericalCoordinate {
  double range;    // metres
  double azimuth;  // degrees
  double elevation;
};

struct GeoCoordinate {
  double longitude;  // degrees
  double latitude;   // degrees
  double altitude;
};

// Changes a state in place, with the camera's lens and pose at hand.
using StateTransform = void (*)(Vector6& state, const Camera& camera);

class Track {
 public:
  // A system track's start: zero state, camera coordinates, "unknown" labels.
  explicit Track(int32_t id);
  Track(const Vector6& state, const Matrix6& covariance, double time, int32_t id, Source source,
        CoordinateSystem coordinateSystem, const std::string& className, double classProbability,
        const std::string& colorName, double colorProbability, const std::string& upperClothingColorName,
        double upperClothingColorProbability, const std::string& lowerClothingColorName,
        double lowerClothingColorProbability);
  virtual ~Track() = default;

  // Constant-velocity step to the time, without process noise; the box
  // moves with the state.
  virtual void predict(double time);
  // Seconds since creation for a video track, -1 for any other.
  virtual double getAge() const;
  virtual double getClassProbability() const { return classProbability; }
  virtual std::optional<double> getSpeed() const { return speed; }
  virtual std::optional<std::pair<double, double>> getDirection() const { return direction; }
  virtual std::optional<SphericalCoordinate> getLocation() const { return location; }
  virtual std::optional<GeoCoordinate> getGeoLocation() const { return geoLocation; }
  virtual std::string getClassName() const { return className; }
  virtual std::string getColorName() const { return colorName; }
  virtual double getColorProbability() const { return colorProbability; }
  virtual std::string getUpperClothingColorName() const { return upperClothingColorName; }
  virtual double getUpperClothingColorProbability() const { return upperClothingColorProbability; }
  virtual std::string getLowerClothingColorName() const { return lowerClothingColorName; }
  virtual double getLowerClothingColorProbability() const { return lowerClothingColorProbability; }

  SigmaPointMatrix sigmaPointState() const;
  // The track's sigma points (or the given ones), each column passed through fn.
  SigmaPointMatrix transformSigmaPoints(StateTransform fn, const Camera& camera) const;
  SigmaPointMatrix transformSigmaPoints(StateTransform fn, const Camera& camera, const SigmaPointMatrix& points) const;

  // Mahalanobis distance to another track over the whole state, and over the
  // positions (0, 2, 4) only. A combined covariance that cannot be inverted,
  // or that is not positive, gives infinity: such a pair never gates.
  double statisticalDistance(const Track& other) const;
  double positionStatisticalDistance(const Track& other) const;
  // (both fast enough to compare, cosine of the angle between the velocities
  // in the image plane).
  std::pair<bool, double> velocitySimilarity(const Track& other, double minimumSpeed) const;
  // From the origin to the current position; 0 when the origin lies outside
  // the image.
  double getTravelledDistanceInImagePlane() const;

  // Stores the radar measurement and, when the device knows where it is, the
  // geographic position of the point it names.
  void setLocation(const SphericalCoordinate& coordinate);

  // Conversions of state and covariance between coordinate systems through
  // the unscented transform (camera and screen) or the sensor pose.
  void sensorToGlobal(const Sensor& sensor);
  void globalToSensor(const Sensor& sensor);
  void sensorToCamera(const Camera& camera);
  void cameraToSensor(const Camera& camera);
  void cameraToScreen(const Camera& camera);
  void screenToCamera(const Camera& camera);
  // Walks Global - Sensor - Camera - Screen one step at a time, the camera
  // serving as the sensor; unknown values on either side change nothing.
  void transform(CoordinateSystem target, const Camera& camera);

  Vector6 state;
  Matrix6 covariance;
  double timestamp;     // of the last prediction
  double creationTime;
  int32_t id;
  Source source;
  CoordinateSystem coordinateSystem;
  std::string className;
  double classProbability;
  std::string colorName;
  double colorProbability;
  std::string upperClothingColorName;
  double upperClothingColorProbability;
  std::string lowerClothingColorName;
  double lowerClothingColorProbability;
  // {left x, width, lower y, height} in the track's coordinate system.
  Eigen::Vector4d box;
  double coastingTime;
  double trackProbabilityGain;
  std::optional<double> speed;  // m/s, radar only
  std::optional<std::pair<double, double>> direction;
  std::optional<SphericalCoordinate> location;
  std::optional<GeoCoordinate> geoLocation;
  SigmaPoints sigmaPoints;
  Eigen::Vector2d origin;  // state[0] and state[2] at construction
  bool isConfident;

 private:
  void throughUnscentedTransform(StateTransform fn, const Camera& camera);
};

}  // namespace scw::RadarVideoFusion
