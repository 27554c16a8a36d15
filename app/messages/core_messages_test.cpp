// The type strings of the bus and the copies the core messages hand out.
#include <gtest/gtest.h>

#include <set>

#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "fusion/FusionReceivers.h"

namespace {

using namespace scw;

TEST(CoreMessages, EveryClassCarriesItsOwnTypeString) {
  // The expected strings are written out instead of taken from the type constants, so changing a
  // constant fails here. Rows are listed by hand: a new message class is covered only once it is
  // added.
  const std::pair<std::shared_ptr<Message>, const char*> table[] = {
      {std::make_shared<EmptyQueueMessage>(), "emptyQueue"},
      {std::make_shared<FusedSceneMessage>(std::vector<FusedScene>{}), "fusedSceneMessage"},
      {std::make_shared<RadarSceneMessage>(std::make_unique<ovk::Radar::Scene>()), "radarScene"},
      {std::make_shared<RadarCameraParametersChangedMessage>("{}"), "radarCameraParametersChanged"},
      {std::make_shared<TrackedSceneMessage>(1, TrackedVodScene{}), "TrackedScene"},
      {std::make_shared<VideoSceneMessage>(std::make_unique<ovk::Video::Scene>()), "videoScene"},
      {std::make_shared<CalibrationSceneMessage>(1, std::map<int, int>{}), "calibrationScene"},
      {std::make_shared<SendCalibrationDataMessage>(CalibrationData{}), "sendCalibrationData"},
      {std::make_shared<ResetAccumulatedCountsMessage>(1), "resetAccumulatedCounts"},
      {std::make_shared<ResetPassthroughMessage>(1), "resetPassthrough"},
      {std::make_shared<SendAlarmMessage>(1), "sendAlarm"},
      {std::make_shared<SendCountMessage>(1), "sendCount"},
      {std::make_shared<StartVisualConfirmationMessage>(1, "matrix(1 0 0 1 0 0)"), "startVisualConfirmation"},
      {std::make_shared<StopVisualConfirmationMessage>(), "stopVisualConfirmation"},
      {std::make_shared<PtzMovementEventMessage>(PtzMovementEvent{}), "ptzMovementEvent"},
      {std::make_shared<PtzPresetEventMessage>(PtzPresetEvent{}), "ptzPresetEvent"},
      {std::make_shared<VOD_SceneMessage>(0, 15.0f, VOD_DetectionContainer(0, {})), "VOD_Scene"},
      {std::make_shared<NewConfigurationMessage>(Configuration()), "newConfiguration"},
      {std::make_shared<NewMetadataOverlayOptionsMessage>(MetadataOverlayOptions()), "newMetadataOverlayOptions"},
      {std::make_shared<AnalyzedSceneMessage>(0, 0), "analyzedScene"},
  };
  // Receivers tell messages apart by this string alone, so two classes sharing one would be
  // confused. insert() returns false in second for a string already seen, which fails the row that
  // repeats it.
  std::set<std::string> seen;
  for (const auto& [message, type] : table) {
    EXPECT_EQ(message->getType(), type);
    // toString() is expected to give the bare type string, with no payload added, even for
    // messages that carry data.
    EXPECT_EQ(message->toString(), type);
    EXPECT_TRUE(seen.insert(message->getType()).second) << "shared type string " << type;
  }
  EXPECT_NE(std::string("trackedScene"), TrackedSceneMessage::type);
}

TEST(CoreMessages, PayloadsAreKeptAndCopiesAreIndependent) {
  const StartVisualConfirmationMessage start(4, "matrix(1 0 0 1 0 0)");
  std::string matrix = start.getTransformationMatrix();
  // Only the local string becomes "Xatrix(1 0 0 1 0 0)"; a second call must still return the
  // original text.
  matrix[0] = 'X';
  EXPECT_EQ(start.getTransformationMatrix(), "matrix(1 0 0 1 0 0)");
  EXPECT_EQ(start.getScenarioId(), 4);

  // The braces fill the fields in declaration order: one heat map under key 20, no height maps, 3
  // tracks.
  const SendCalibrationDataMessage calibration(CalibrationData{{{20, "heat"}}, {}, 3});
  CalibrationData copy = calibration.getCalibrationData();
  copy.heatmaps[20] = "changed";
  copy.currentNbrTracks = 9;
  // at() throws if key 20 is missing, where operator[] would quietly insert an empty string.
  EXPECT_EQ(calibration.getCalibrationData().heatmaps.at(20), "heat");
  EXPECT_EQ(calibration.getCalibrationData().currentNbrTracks, 3);

  TrackedVodScene scene;
  scene.sourceId = 2;
  scene.timestamp = 77;
  // The source id is given twice, and getSourceId() returns the constructor argument, not the
  // scene's field; the constructor does not compare them. The scene is passed as an lvalue, so it
  // is copied first and that copy is moved into the message.
  const TrackedSceneMessage tracked(2, scene);
  EXPECT_EQ(tracked.getSourceId(), 2);
  EXPECT_EQ(tracked.getTrackedScene().timestamp, 77);

  const CalibrationSceneMessage heights(3, {{1, 170}});
  EXPECT_EQ(heights.getHeightPredictions().at(1), 170);
  const VOD_DetectionContainer frame(123, {VOD_Detection(4, "human", {}, {0, 1, 1, 0}, 80, ovk::VOD::TRACKED_CONFIDENT)});
  EXPECT_EQ(frame.timestamp, 123);
  // ASSERT ends the test on a wrong size, so the indexing below cannot run past the end.
  ASSERT_EQ(frame.detections.size(), 1u);
  EXPECT_EQ(frame.detections[0].getClassification().getScore(), 80.0);
  EXPECT_TRUE(frame.detections[0].isTrackConfident());
}

}  // namespace
