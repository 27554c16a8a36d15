// The scene records of the video detection input and the fusion that travel
// inside the core bus messages: one detector detection, one tracked detector
// scene and one fused scene of a device. The fusion fills in the detail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/vod/Handler.h"

namespace scw {

// The detector's class, score and attributes of one detection.
class VOD_Classification {
 public:
  VOD_Classification(std::string className, std::int32_t score, std::vector<ovk::VOD::Attribute> attributes)
      : className_(std::move(className)), score_(score), attributes_(std::move(attributes)) {}

  std::string getClass() const { return className_; }
  double getScore() const { return score_; }
  std::vector<ovk::VOD::Attribute> getAttributes() const { return attributes_; }

 private:
  std::string className_;
  std::int32_t score_;
  std::vector<ovk::VOD::Attribute> attributes_;
};

// One detection of the object detector, its box turned into the stream's
// orientation.
class VOD_Detection {
 public:
  VOD_Detection(int trackId, std::string className, const std::vector<ovk::VOD::Attribute>& attributes,
                const ovk::Geometry::Box& box, std::int32_t score, ovk::VOD::DetectionStatus status)
      : trackId_(trackId), box_(box), classification_(std::move(className), score, attributes), status_(status) {}

  int getTrackId() const { return trackId_; }
  const ovk::Geometry::Box& getBox() const { return box_; }
  const VOD_Classification& getClassification() const { return classification_; }
  bool isDetectionTracked() const { return status_ != ovk::VOD::UNTRACKED; }
  bool isTrackConfident() const { return status_ == ovk::VOD::TRACKED_CONFIDENT; }

 private:
  int trackId_;
  ovk::Geometry::Box box_;
  VOD_Classification classification_;
  ovk::VOD::DetectionStatus status_;
};

// One object of a tracked detector scene.
struct TrackedObjectDetection {
  int trackId = 0;  // unique within its source only
  ovk::Geometry::Box box{0.0f, 0.0f, 0.0f, 0.0f};
  float score = 0.0f;
  std::string className;
  std::vector<ovk::VOD::Attribute> attributes;
  bool isTrackConfident = false;
};

// One detector frame of one source after tracking.
struct TrackedVodScene {
  int sourceId = 0;
  std::int64_t timestamp = 0;  // the detector's frame time, nanoseconds of the steady clock
  std::vector<TrackedObjectDetection> objects;  // one per detection, in delivery order
  std::set<int> removedTrackIds;                // tracks of the source that ended since its last frame
};

// One object of a fused scene.
struct FusedObject {
  int id = 0;
  long long timestamp = 0;  // monotonic microseconds
  ovk::Geometry::PointType<float> velocity{0.0f, 0.0f};
  ovk::Geometry::Polygon polygon{std::vector<ovk::Geometry::PointType<float>>{}};  // may have no points
  std::optional<double> speed;
  std::optional<double> distance;
  std::optional<std::set<std::string>> tags;
  bool confident = false;
  std::map<std::string, float> classScores;  // class label to score
  std::vector<ovk::VOD::Attribute> attributes;
  bool confirmedMotion = false;
  std::optional<float> realWorldHeight;
};

// One fused scene of one device.
struct FusedScene {
  int deviceNbr = 0;
  long long timestamp = 0;  // monotonic microseconds
  std::vector<FusedObject> objects;
  std::vector<int> deletedObjectIds;  // objects the fusion dropped in this scene
  std::string fusionProfile;          // "video" or "radarVideo"
  // False while the source's motion tracker delivers no scenes (none yet, or
  // none lately): the scene then cannot show what moves or stands, only what
  // the detector sees moving.
  bool motionInputDelivered = true;
  // While it is false, since when (monotonic microseconds) the tracker has
  // been away: its last scene and the silence after which it counts as
  // away; 0 for a tracker that never delivered. Scenes may only show it a
  // while later (none come until it is lost where only it drives them).
  long long motionInputMissingSince = 0;
};

}  // namespace scw
