// The daemon's entry for object detections: per started channel, the
// detector's detection sets become VodScenes turned to the channel's video
// rotation and posted on the bus as VodSceneMessages.
//
//   auto vod = std::make_shared<VodChannelAdapter>(classes, rotationFactory);
//   Channel::registerReceiver(vod);   // started on demand by the fusion
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/vod/Handler.h"
#include "trackmerge/core/Message.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/ServiceClients.h"

namespace trackmerge {

// One candidate of a ranked list: a class or colour name with its score (0..100).
struct ClassScore {
  std::string name;
  float score = 0.0f;
  bool operator==(const ClassScore& other) const { return name == other.name && score == other.score; }
};

struct ClothingColors {
  std::vector<ClassScore> upper;
  std::vector<ClassScore> lower;
  bool operator==(const ClothingColors& other) const { return upper == other.upper && lower == other.lower; }
};

struct FaceVisibility {
  std::optional<float> visible;
  std::optional<float> nonVisible;
  bool operator==(const FaceVisibility& other) const {
    return visible == other.visible && nonVisible == other.nonVisible;
  }
};

struct VodDetection {
  int id = 0;
  std::chrono::nanoseconds timestamp{0};  // the scene's
  ovk::Geometry::Box box{};    // turned to the channel's rotation
  std::string className;
  float score = 0.0f;  // 0..100
  int status = 0;      // ovk::VOD::DetectionStatus
  std::vector<ClassScore> colors;
  std::optional<ClothingColors> clothingColors;
  std::optional<FaceVisibility> faceVisibility;
  std::vector<ClassScore> classes;
};

// The detections of one analysed frame of one channel.
struct VodScene {
  int channel = 0;
  std::chrono::nanoseconds timestamp{0};  // of the monotonic clock
  std::vector<VodDetection> detections;
  std::set<int> deletedIds;  // detector tracks that ended with this frame
};

class VodSceneMessage : public Message {
 public:
  explicit VodSceneMessage(VodScene scene) : scene_(std::make_unique<VodScene>(std::move(scene))) {}
  const VodScene& getScene() const { return *scene_; }

 private:
  std::unique_ptr<VodScene> scene_;
};

// The scene of one detection set, boxes not yet turned.
VodScene toVodScene(const ovk::VOD::DetectionData& data, int channel);
// Every box turned by the rotation in degrees (90, 180, 270; others keep it).
void rotate(VodScene& scene, int rotation);

class VodChannelAdapter : public MessageReceiver {
 public:
  // Starts the detector handler's retry thread (once per process, every second).
  VodChannelAdapter(std::set<std::string> classes, std::shared_ptr<VideoRotationFactory> rotationFactory);
  ~VodChannelAdapter() override;

  void onStart(int channel) override;
  void onStop(int channel) override;
  void receive(const std::shared_ptr<Message>& message) override;

  // Runs on the detection library's thread: builds, turns and posts one scene.
  // A set whose channel is not started is dropped.
  void onDetections(std::unique_ptr<ovk::VOD::DetectionData> data, int channel);

 private:
  std::set<std::string> classes;
  std::shared_ptr<VideoRotationFactory> rotationFactory;
  std::mutex rotationsMutex;
  std::map<int, std::unique_ptr<VideoRotation>> rotations;
};

}  // namespace trackmerge
