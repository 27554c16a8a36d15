// The core bus messages: scenes between the inputs, the fusion and the
// scenario engine, the commands of the HTTP handlers and PTZ callbacks, and
// the detector frame carried by the detector's scene message.
//
// Each is built once with std::make_shared at the send site and never changed
// afterwards; receivers pick them by comparing getType() with `type`:
//
//   Channel::sendMessage(std::make_shared<SendAlarmMessage>(scenarioId));
//   if (message->getType() == SendAlarmMessage::type) { ... }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/bus/Message.h"
#include "app/messages/CalibrationData.h"
#include "events/ptz/PtzEvents.h"
#include "fusion/scene/FusionScenes.h"
#include "ovk/radar/Radar.h"
#include "ovk/video/Video.h"

namespace scw {

class FusedSceneMessage : public Message {
 public:
  static const std::string type;  // "fusedSceneMessage"
  explicit FusedSceneMessage(std::vector<FusedScene> scenes);
  ~FusedSceneMessage() override;
  const std::vector<FusedScene>& getScenes() const { return scenes_; }

 private:
  const std::vector<FusedScene> scenes_;
};

class RadarSceneMessage : public Message {
 public:
  static const std::string type;  // "radarScene"
  explicit RadarSceneMessage(std::unique_ptr<ovk::Radar::Scene> scene);
  ~RadarSceneMessage() override;
  const ovk::Radar::Scene& getScene() const { return *scene_; }

 private:
  const std::unique_ptr<ovk::Radar::Scene> scene_;
};

class RadarCameraParametersChangedMessage : public Message {
 public:
  static const std::string type;  // "radarCameraParametersChanged"
  explicit RadarCameraParametersChangedMessage(std::string serializedParameters);
  ~RadarCameraParametersChangedMessage() override;
  // The camera parameters as JSON text.
  const std::string& getSerializedParameters() const { return serializedParameters_; }

 private:
  const std::string serializedParameters_;
};

class TrackedSceneMessage : public Message {
 public:
  static const std::string type;  // "TrackedScene"
  TrackedSceneMessage(int sourceId, TrackedVodScene scene);
  ~TrackedSceneMessage() override;
  int getSourceId() const { return sourceId_; }
  const TrackedVodScene& getTrackedScene() const { return *scene_; }

 private:
  const int sourceId_;
  const std::unique_ptr<TrackedVodScene> scene_;
};

class VideoSceneMessage : public Message {
 public:
  static const std::string type;  // "videoScene"
  explicit VideoSceneMessage(std::unique_ptr<ovk::Video::Scene> scene);
  ~VideoSceneMessage() override;
  const ovk::Video::Scene& getScene() const { return *scene_; }

 private:
  const std::unique_ptr<ovk::Video::Scene> scene_;
};

class CalibrationSceneMessage : public Message {
 public:
  static const std::string type;  // "calibrationScene"
  CalibrationSceneMessage(int sourceId, std::map<int, int> heightPredictions);
  ~CalibrationSceneMessage() override;
  int getSourceId() const { return sourceId_; }
  const std::map<int, int>& getHeightPredictions() const { return heightPredictions_; }

 private:
  const int sourceId_;
  const std::map<int, int> heightPredictions_;
};

class SendCalibrationDataMessage : public Message {
 public:
  static const std::string type;  // "sendCalibrationData"
  explicit SendCalibrationDataMessage(const CalibrationData& data);
  ~SendCalibrationDataMessage() override;
  CalibrationData getCalibrationData() const { return data_; }

 private:
  const CalibrationData data_;
};

// The commands that name one scenario.
class ScenarioCommandMessage : public Message {
 public:
  int getScenarioId() const { return scenarioId_; }

 protected:
  ScenarioCommandMessage(const std::string& type, int scenarioId) : Message(type), scenarioId_(scenarioId) {}
  ~ScenarioCommandMessage() override;

 private:
  const int scenarioId_;
};

// Each reset is numbered, in the order they are made, from 1: a counting
// scene carries the number of the latest reset of each scenario made before
// it was counted, so that one counted before a reset can be told apart.
class ResetAccumulatedCountsMessage : public ScenarioCommandMessage {
 public:
  static const std::string type;  // "resetAccumulatedCounts"
  explicit ResetAccumulatedCountsMessage(int scenarioId);
  ~ResetAccumulatedCountsMessage() override;
  std::uint64_t getNumber() const { return number_; }

 private:
  const std::uint64_t number_;
};

class ResetPassthroughMessage : public ScenarioCommandMessage {
 public:
  static const std::string type;  // "resetPassthrough"
  explicit ResetPassthroughMessage(int scenarioId) : ScenarioCommandMessage(type, scenarioId) {}
  ~ResetPassthroughMessage() override;
};

class SendAlarmMessage : public ScenarioCommandMessage {
 public:
  static const std::string type;  // "sendAlarm"
  explicit SendAlarmMessage(int scenarioId) : ScenarioCommandMessage(type, scenarioId) {}
  ~SendAlarmMessage() override;
};

class SendCountMessage : public ScenarioCommandMessage {
 public:
  static const std::string type;  // "sendCount"
  explicit SendCountMessage(int scenarioId) : ScenarioCommandMessage(type, scenarioId) {}
  ~SendCountMessage() override;
};

class StartVisualConfirmationMessage : public Message {
 public:
  static const std::string type;  // "startVisualConfirmation"
  StartVisualConfirmationMessage(int scenarioId, const std::string& transformationMatrix);
  ~StartVisualConfirmationMessage() override;
  int getScenarioId() const { return scenarioId_; }
  // The SVG transform text built by the HTTP handler.
  std::string getTransformationMatrix() const { return transformationMatrix_; }

 private:
  const int scenarioId_;
  const std::string transformationMatrix_;
};

class StopVisualConfirmationMessage : public Message {
 public:
  static const std::string type;  // "stopVisualConfirmation"
  StopVisualConfirmationMessage();
  ~StopVisualConfirmationMessage() override;
};

class PtzMovementEventMessage : public Message {
 public:
  static const std::string type;  // "ptzMovementEvent"
  explicit PtzMovementEventMessage(const PtzMovementEvent& event);
  ~PtzMovementEventMessage() override;
  const PtzMovementEvent& getEvent() const { return event_; }

 private:
  const PtzMovementEvent event_;
};

class PtzPresetEventMessage : public Message {
 public:
  static const std::string type;  // "ptzPresetEvent"
  explicit PtzPresetEventMessage(const PtzPresetEvent& event);
  ~PtzPresetEventMessage() override;
  const PtzPresetEvent& getEvent() const { return event_; }

 private:
  const PtzPresetEvent event_;
};

// One frame of detector output; the tracker adapter reads the fields.
class VOD_DetectionContainer {
 public:
  VOD_DetectionContainer(std::uint64_t timestamp, std::vector<VOD_Detection> detections);
  virtual ~VOD_DetectionContainer();

  std::int64_t timestamp;  // nanoseconds, as the detector delivers it
  std::vector<VOD_Detection> detections;  // in delivery order
};

}  // namespace scw
