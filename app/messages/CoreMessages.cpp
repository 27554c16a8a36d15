/*
 * Gives the bus messages their type strings, constructors and destructors. A constructor passes
 * its class's string to Message, which is what receivers later compare, and moves or copies the
 * payload into const members, so a message is complete once built. The commands that name a
 * scenario pass through ScenarioCommandMessage, which keeps the id for them. The one state shared
 * between messages is the counter that numbers the accumulated-count resets.
 */
#include "app/messages/CoreMessages.h"

#include <atomic>
#include <utility>

namespace scw {

const std::string FusedSceneMessage::type = "fusedSceneMessage";
const std::string RadarSceneMessage::type = "radarScene";
const std::string RadarCameraParametersChangedMessage::type = "radarCameraParametersChanged";
// Starts with a capital T, unlike the other strings here; the comparison is case-sensitive, so
// "trackedScene" would not match.
const std::string TrackedSceneMessage::type = "TrackedScene";
const std::string VideoSceneMessage::type = "videoScene";
const std::string CalibrationSceneMessage::type = "calibrationScene";
const std::string SendCalibrationDataMessage::type = "sendCalibrationData";
const std::string ResetAccumulatedCountsMessage::type = "resetAccumulatedCounts";
const std::string ResetPassthroughMessage::type = "resetPassthrough";
const std::string SendAlarmMessage::type = "sendAlarm";
const std::string SendCountMessage::type = "sendCount";
const std::string StartVisualConfirmationMessage::type = "startVisualConfirmation";
const std::string StopVisualConfirmationMessage::type = "stopVisualConfirmation";
const std::string PtzMovementEventMessage::type = "ptzMovementEvent";
const std::string PtzPresetEventMessage::type = "ptzPresetEvent";

FusedSceneMessage::FusedSceneMessage(std::vector<FusedScene> scenes) : Message(type), scenes_(std::move(scenes)) {}
FusedSceneMessage::~FusedSceneMessage() = default;

// The message takes over the scene, which must not be null because getScene() dereferences it
// unchecked.
RadarSceneMessage::RadarSceneMessage(std::unique_ptr<ovk::Radar::Scene> scene)
    : Message(type), scene_(std::move(scene)) {}
RadarSceneMessage::~RadarSceneMessage() = default;

RadarCameraParametersChangedMessage::RadarCameraParametersChangedMessage(std::string serializedParameters)
    : Message(type), serializedParameters_(std::move(serializedParameters)) {}
RadarCameraParametersChangedMessage::~RadarCameraParametersChangedMessage() = default;

TrackedSceneMessage::TrackedSceneMessage(int sourceId, TrackedVodScene scene)
    : Message(type), sourceId_(sourceId), scene_(std::make_unique<TrackedVodScene>(std::move(scene))) {}
TrackedSceneMessage::~TrackedSceneMessage() = default;

VideoSceneMessage::VideoSceneMessage(std::unique_ptr<ovk::Video::Scene> scene)
    : Message(type), scene_(std::move(scene)) {}
VideoSceneMessage::~VideoSceneMessage() = default;

CalibrationSceneMessage::CalibrationSceneMessage(int sourceId, std::map<int, int> heightPredictions)
    : Message(type), sourceId_(sourceId), heightPredictions_(std::move(heightPredictions)) {}
CalibrationSceneMessage::~CalibrationSceneMessage() = default;

SendCalibrationDataMessage::SendCalibrationDataMessage(const CalibrationData& data) : Message(type), data_(data) {}
SendCalibrationDataMessage::~SendCalibrationDataMessage() = default;

ScenarioCommandMessage::~ScenarioCommandMessage() = default;
ResetAccumulatedCountsMessage::ResetAccumulatedCountsMessage(int scenarioId)
    : ScenarioCommandMessage(type, scenarioId), number_([] {
        // One counter serves all scenarios, and the atomic increment gives messages built on
        // different threads different numbers. Resets made for scenarios 4, 9 and 4 get 1, 2 and
        // 3, so gaps within one scenario are normal. The number is taken at construction, not when
        // the message is sent.
        static std::atomic<std::uint64_t> made{0};
        return ++made;
      }()) {}
ResetAccumulatedCountsMessage::~ResetAccumulatedCountsMessage() = default;
ResetPassthroughMessage::~ResetPassthroughMessage() = default;
SendAlarmMessage::~SendAlarmMessage() = default;
SendCountMessage::~SendCountMessage() = default;

StartVisualConfirmationMessage::StartVisualConfirmationMessage(int scenarioId, const std::string& transformationMatrix)
    : Message(type), scenarioId_(scenarioId), transformationMatrix_(transformationMatrix) {}
StartVisualConfirmationMessage::~StartVisualConfirmationMessage() = default;

StopVisualConfirmationMessage::StopVisualConfirmationMessage() : Message(type) {}
StopVisualConfirmationMessage::~StopVisualConfirmationMessage() = default;

// The message keeps its own copy of the event, but getEvent() returns a reference into the
// message, which must outlive its use.
PtzMovementEventMessage::PtzMovementEventMessage(const PtzMovementEvent& event) : Message(type), event_(event) {}
PtzMovementEventMessage::~PtzMovementEventMessage() = default;

PtzPresetEventMessage::PtzPresetEventMessage(const PtzPresetEvent& event) : Message(type), event_(event) {}
PtzPresetEventMessage::~PtzPresetEventMessage() = default;

// Inside the parentheses both names mean the parameters, not the members. The cast keeps values up
// to the signed 64-bit maximum; a larger one would turn negative.
VOD_DetectionContainer::VOD_DetectionContainer(std::uint64_t timestamp, std::vector<VOD_Detection> detections)
    : timestamp(static_cast<std::int64_t>(timestamp)), detections(std::move(detections)) {}
VOD_DetectionContainer::~VOD_DetectionContainer() = default;

}  // namespace scw
