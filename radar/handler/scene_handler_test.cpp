// The radar-video fusion scene handler with the radar-status and
// scene-condition stand-ins on a private bus: the pipeline switch, the
// radar's enabled flag and profile, the "radarVideo" scene and its classes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/json/JsonNode.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "radar/dbus/RadarStatus.h"
#include "radar/handler/RadarVideoFusionSceneHandler.h"
#include "radar/handler/testing/RadarScenes.h"
#include "radar/handler/testing/RadarServices.h"

namespace {

using namespace scw;
using RadarVideoFusion::Source;
using Tags = std::set<std::string>;

// GoogleTest owns the environment and deletes it, so this pointer is only borrowed. Registering
// during static initialisation puts it in place before the tests run.
radar_scenes::Services* services =
    static_cast<radar_scenes::Services*>(::testing::AddGlobalTestEnvironment(new radar_scenes::Services));

void setRadar(bool enabled, const std::string& profile) {
  services->setRadar(enabled, profile);
}

// The handler's callback writes to dispatched through this, so dispatched is declared first and
// outlives the handler. Handler, timeline and log are new for each test, but the services are
// shared by the whole program, which is why SetUp puts the radar back to enabled with profile
// "area".
class SceneHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { setRadar(true, "area"); }

  // One entry per call of the dispatch callback, holding the scenes of that call in order.
  std::vector<std::vector<FusedScene>> dispatched;
  RadarVideoFusionSceneHandler handler{radar_scenes::config(), [this](const std::vector<FusedScene>& scenes) {
                                         dispatched.push_back(scenes);
                                       }};
  radar_scenes::Timeline timeline;
  ovk::log::CaptureForTest log;
};

// Each case takes away one of the three things fusion needs: the pipeline, the enabled radar or
// the camera. The video scene must still come out, once, with its object.
TEST_F(SceneHandlerTest, VideoScenesPassThroughWhileFusionDoesNotRun) {
  struct Case {
    const char* label;
    bool pipeline, enabled, camera;
    std::vector<std::string> profiles;  // of the dispatched scenes, in order
    size_t radarTracks;                 // radar scenes need no camera
  };
  // The order of the profiles shows the path taken: passing through puts "radarVideo" ahead of
  // "video", fusing does the opposite. Without a camera the radar scene is still fused, hence the
  // one track in the last case.
  const Case cases[] = {
      {"pipeline off", false, true, true, {"video"}, 0},
      {"radar disabled", true, false, true, {"radarVideo", "video"}, 0},
      {"no camera yet", true, true, false, {"radarVideo", "video"}, 1},
  };
  for (const auto& c : cases) {
    dispatched.clear();
    // A handler per case, so that tracks and camera do not carry over from the case before.
    RadarVideoFusionSceneHandler h(radar_scenes::config(), [this](const std::vector<FusedScene>& scenes) {
      dispatched.push_back(scenes);
    });
    h.setFusionPipeline(c.pipeline);
    if (c.camera) h.setCameraParameters(radar_scenes::cameraText());
    setRadar(c.enabled, "area");
    FusedScene scene = radar_scenes::videoScene(timeline.next(), {radar_scenes::person(4, 0.0)});
    // A tag that passing through must replace, not add to.
    scene.objects[0].tags = Tags{"trackIsConfident"};
    h.handleRadarScene(*radar_scenes::radarScene(
        timeline.next(), radar_scenes::radarObjects(radar_scenes::radarPerson(9, 0.0))));
    h.routeFusedScene(scene);
    EXPECT_EQ(h.getFusionModule().systemTracks.size(), c.radarTracks) << c.label;
    ASSERT_EQ(dispatched.size(), 1u) << c.label;
    std::vector<std::string> profiles;
    for (const auto& s : dispatched[0]) {
      profiles.push_back(s.fusionProfile);
      ASSERT_EQ(s.objects.size(), 1u) << c.label;
      EXPECT_EQ(s.objects[0].tags, (Tags{"automatic", "maximizeDetections"})) << c.label;
    }
    EXPECT_EQ(profiles, c.profiles) << c.label;
  }
}

// A person standing in front of camera and radar while the machine is busy:
// one sensor's thread stalls, or the bus that carries both, and then the
// held scenes come at once, in order, behind the clock. Every
// camera-and-radar scene still holds the person, under one id, with what
// each sensor adds (the radar's class, both sensors' tag); the camera's own
// scene beside it, which a scenario on the camera alone reads, holds the
// camera's object as routed.
TEST_F(SceneHandlerTest, AStandingPersonKeepsOneObjectWhenASensorsScenesComeLate) {
  enum class Stall { Camera, Radar, Bus };
  struct Case {
    const char* label;
    bool cameraSees, radarSees;
    Stall stall;
    int stalledFrames;      // of 0.2 s, from 1.0 s on, delivered after the last
    bool cameraFirst;       // in each frame, else the radar's scene first
    const char* className;  // of the camera-and-radar object
  };
  // Stalled frames start at number 5. With three of them, frames 5, 6 and 7 (1.0, 1.2 and 1.4 s)
  // wait and are delivered in frame 8, at 1.6 s. The class is "human" wherever the radar sees the
  // person, since the camera's object comes as "unknown".
  const Case cases[] = {
      {"both see them, the camera stalls 0.6 s", true, true, Stall::Camera, 3, false, "human"},
      {"both see them, the radar stalls 0.6 s", true, true, Stall::Radar, 3, false, "human"},
      {"both see them, the radar stalls 0.8 s", true, true, Stall::Radar, 4, false, "human"},
      {"only the camera sees them, the camera stalls 0.6 s", true, false, Stall::Camera, 3, false, "unknown"},
      {"only the radar sees them, the radar stalls 0.6 s", false, true, Stall::Radar, 3, false, "human"},
      {"only the camera sees them, the bus stalls 0.8 s", true, false, Stall::Bus, 4, false, "unknown"},
      {"only the camera sees them, the bus stalls 1.6 s", true, false, Stall::Bus, 8, false, "unknown"},
      {"only the radar sees them, the bus stalls 0.8 s", false, true, Stall::Bus, 4, true, "human"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Time moves only where the test advances it, so the lateness of a scene does not depend on
    // how fast the machine runs.
    ovk::clock::ManualClockForTest clock;
    std::vector<std::vector<FusedScene>> scenes;
    RadarVideoFusionSceneHandler h(radar_scenes::config(),
                                   [&](const std::vector<FusedScene>& list) { scenes.push_back(list); });
    h.setFusionPipeline(true);
    h.setCameraParameters(radar_scenes::cameraText());
    const auto micros = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
          .count();
    };
    const long long start = micros();
    // The motion tracker's object of a scenario without classes, and the
    // radar's, at 5 frames a second; each scene stamped when it was seen.
    const auto video = [&](long long at) {
      FusedObject object = radar_scenes::person(5, 0.0f, 100.0f, "unknown");
      // Without tags videoTrack takes the object as not confident, which the "area" profile set by
      // the fixture accepts.
      object.tags.reset();
      h.routeFusedScene(radar_scenes::videoScene(at, c.cameraSees ? std::vector<FusedObject>{object}
                                                                  : std::vector<FusedObject>{}));
    };
    const auto radar = [&](long long at) {
      auto objects = c.radarSees ? radar_scenes::radarObjects(radar_scenes::radarPerson(11, 0.0f))
                                 : std::vector<std::unique_ptr<ovk::Radar::Object>>{};
      h.handleRadarScene(*radar_scenes::radarScene(at, std::move(objects)));
    };
    std::vector<std::function<void()>> held;  // scenes that wait for the stalled thread, in order
    for (int frame = 0; frame < 20; ++frame) {
      const long long at = start + frame * 200'000LL;
      // Puts the clock 10 ms past the frame's stamp. At frame 1 it already stands at 10 ms, so it
      // moves by 200000 + 10000 - 10000 = 200000 microseconds.
      clock.advance(std::chrono::microseconds(at + 10'000 - micros()));
      const bool stalls = frame >= 5 && frame < 5 + c.stalledFrames;
      if (!stalls) {
        // Held scenes go out before this frame's own, so a stalled sensor's scenes stay in the
        // order of their stamps. The longest stall ends with frame 12 of 20, so nothing is left
        // waiting at the end.
        for (const auto& deliver : held) deliver();
        held.clear();
      }
      const auto send = [&](bool fromRadar) {
        // The stamp and the sensor are captured by value: the closure may run frames later, when
        // this iteration's variables are gone, and must still carry the time the scene was seen.
        std::function<void()> deliver = [&, at, fromRadar] { fromRadar ? radar(at) : video(at); };
        // A bus stall holds both sensors. Otherwise the comparison picks the stalled one: for a
        // camera stall the left side is false, which equals fromRadar only for the camera's scene.
        const bool waits = stalls && (c.stall == Stall::Bus || (c.stall == Stall::Radar) == fromRadar);
        if (waits) {
          held.push_back(std::move(deliver));
        } else {
          deliver();
        }
      };
      // The radar's first scene first all the same: the person is there from the start.
      const bool cameraFirst = c.cameraFirst && frame > 0;
      // The argument says whether the radar sends, so with cameraFirst false this sends the
      // radar's scene and the next line the camera's.
      send(!cameraFirst);
      send(cameraFirst);
    }
    std::set<int> ids;
    // Only video scenes lead to a dispatch, so each list belongs to one camera frame: the routed
    // scene at 0, the fused one at 1.
    for (const auto& list : scenes) {
      ASSERT_EQ(list.size(), 2u);
      const std::string when = "the scene at " + std::to_string((list[1].timestamp - start) / 1e6) + " s";
      EXPECT_EQ(list[0].fusionProfile, "video");
      EXPECT_EQ(list[0].objects.size(), c.cameraSees ? 1u : 0u) << when;
      if (c.cameraSees && !list[0].objects.empty()) {
        EXPECT_EQ(list[0].objects[0].id, 5) << when;
      }
      EXPECT_EQ(list[1].objects.size(), 1u) << when;
      // EXPECT_EQ does not leave the loop, so this keeps the access below off an empty list.
      if (list[1].objects.size() != 1) continue;
      const FusedObject& object = list[1].objects[0];
      ids.insert(object.id);
      EXPECT_EQ(object.classScores.begin()->first, c.className) << when;
      EXPECT_EQ(object.tags->count("minimizeFalseAlarms"), c.cameraSees && c.radarSees ? 1u : 0u) << when;
    }
    // The set folds repeats, so a track lost during the stall and started again under a new number
    // would make it 2.
    EXPECT_EQ(ids.size(), 1u) << "the person's ids";
  }
}

TEST_F(SceneHandlerTest, SwitchingThePipelineOffDropsTheTracks) {
  handler.setFusionPipeline(true);
  handler.setCameraParameters(radar_scenes::cameraText());
  handler.handleRadarScene(*radar_scenes::radarScene(
      timeline.next(), radar_scenes::radarObjects(radar_scenes::radarPerson(9, 0.0))));
  EXPECT_EQ(handler.getFusionModule().systemTracks.size(), 1u);
  // Switching on what is already on must not clear the track; only the switch to off does.
  handler.setFusionPipeline(true);
  EXPECT_EQ(handler.getFusionModule().systemTracks.size(), 1u);
  handler.setFusionPipeline(false);
  EXPECT_TRUE(handler.getFusionModule().systemTracks.empty());
}

// Reads the gains from the sensor tracks of the last cycles, not from the dispatched scenes, so
// the callback does nothing.
TEST_F(SceneHandlerTest, GainsOfTheProfiles) {
  struct Case {
    std::string profile;
    int score;
    bool confirmedMotion;
    bool confident;
    double radarGain;
    std::optional<double> videoGain;  // none: no video track
  };
  // Score 20 sits on a bound and takes the higher gain, 2.0. "area" drops the object without
  // confirmed motion but not the one without confidence; "road" drops the one without confidence.
  // "zone" has neither and is kept.
  const Case cases[] = {
      {"area", 7, true, true, 1000.0, 1.3},  {"area", 3, true, false, 1000.0, 1.1},
      {"area", 15, true, true, 1000.0, 1.5}, {"area", 20, true, true, 1000.0, 2.0},
      {"area", 30, false, true, 1000.0, {}}, {"road", 30, true, true, 1.5, 1000.0},
      {"road", 30, true, false, 1.5, {}},    {"zone", 30, false, false, 1000.0, 1000.0},
  };
  for (const auto& c : cases) {
    setRadar(true, c.profile);
    RadarVideoFusionSceneHandler h(radar_scenes::config(), [](const std::vector<FusedScene>&) {});
    h.setFusionPipeline(true);
    h.setCameraParameters(radar_scenes::cameraText());
    // Far apart, so each stays a system track of its own.
    h.handleRadarScene(*radar_scenes::radarScene(
        timeline.next(), radar_scenes::radarObjects(radar_scenes::radarPerson(9, 0.6))));
    FusedScene scene = radar_scenes::videoScene(timeline.next(), {radar_scenes::person(4, -0.6, c.score)});
    scene.objects[0].confirmedMotion = c.confirmedMotion;
    scene.objects[0].tags = c.confident ? Tags{"trackIsConfident"} : Tags{};
    h.routeFusedScene(scene);
    // The video cycle ran last, yet the radar's list is still there: each sensor's entry holds the
    // tracks of its own latest cycle.
    const auto& tracks = h.getFusionModule().lastSensorTracks;
    const std::string label = c.profile + " " + std::to_string(c.score);
    ASSERT_EQ(tracks.at(Source::Radar).size(), 1u) << label;
    EXPECT_DOUBLE_EQ(tracks.at(Source::Radar)[0]->trackProbabilityGain, c.radarGain) << label;
    ASSERT_EQ(tracks.at(Source::Video).size(), c.videoGain ? 1u : 0u) << label;
    if (c.videoGain) {
      EXPECT_DOUBLE_EQ(tracks.at(Source::Video)[0]->trackProbabilityGain, *c.videoGain) << label;
    }
  }
}

TEST_F(SceneHandlerTest, RadarAndVideoObjectsAsSensorTracks) {
  handler.setFusionPipeline(true);
  handler.setCameraParameters(radar_scenes::cameraText());
  auto radar = radar_scenes::radarScene(timeline.next(),
                                        radar_scenes::radarObjects(radar_scenes::radarPerson(9, 0.6)));
  // Mixed case, to show that class names are lowered on the way in.
  radar->objects[0]->className = "HuMan";
  // Rejected: without a box, with too few covariance values, with a NaN.
  radar->objects.push_back(radar_scenes::radarPerson(10, -0.6));
  radar->objects.back()->boundingBox.reset();
  radar->objects.push_back(radar_scenes::radarPerson(11, -0.6));
  // One value short of the 36 a 6 by 6 covariance needs.
  radar->objects.back()->covariance.resize(35);
  radar->objects.push_back(radar_scenes::radarPerson(12, -0.6));
  // position.x becomes the range, so a NaN there must keep the object out.
  radar->objects.back()->position.x = std::nanf("");
  handler.handleRadarScene(*radar);
  // A reference, read again after the video scene below, so it shows the video tracks of that
  // later cycle too.
  const auto& tracks = handler.getFusionModule().lastSensorTracks;
  ASSERT_EQ(tracks.at(Source::Radar).size(), 1u);
  const auto& r = *tracks.at(Source::Radar)[0];
  EXPECT_EQ(r.className, "human");
  EXPECT_EQ(r.id, 9);
  EXPECT_NEAR(r.state[0], 0.6, 1e-6);
  ASSERT_TRUE(r.getLocation());
  // The location and the state's range both come from position.x and have to agree.
  EXPECT_DOUBLE_EQ(r.getLocation()->range, r.state[4]);

  FusedScene scene = radar_scenes::videoScene(timeline.next(), {radar_scenes::person(4, -0.6)});
  // Without scores the track falls back to the class "unknown" with probability 0.
  scene.objects[0].classScores.clear();
  handler.routeFusedScene(scene);
  ASSERT_EQ(tracks.at(Source::Video).size(), 1u);
  EXPECT_EQ(tracks.at(Source::Video)[0]->className, "unknown");
  EXPECT_EQ(tracks.at(Source::Video)[0]->classProbability, 0.0);
}

TEST_F(SceneHandlerTest, ClassesOfTheRadarVideoScene) {
  handler.setFusionPipeline(true);
  handler.setCameraParameters(radar_scenes::cameraText());
  // Placed apart, at -0.6, 0.0 and 0.6, so that the three remain separate tracks.
  FusedScene scene = radar_scenes::videoScene(timeline.next(), {radar_scenes::person(1, -0.6, 30, "animal"),
                                                                radar_scenes::person(2, 0.0, 30, "vehicle"),
                                                                radar_scenes::person(3, 0.6, 30, "human")});
  handler.routeFusedScene(scene);
  ASSERT_EQ(dispatched.size(), 1u);
  // Two scenes: the video scene keeps its three objects, while the fused one loses the animal and
  // calls the vehicle a car.
  ASSERT_EQ(dispatched[0].size(), 2u);
  EXPECT_EQ(dispatched[0][0].fusionProfile, "video");
  EXPECT_EQ(dispatched[0][0].objects.size(), 3u);
  const FusedScene& fused = dispatched[0][1];
  EXPECT_EQ(fused.fusionProfile, "radarVideo");
  EXPECT_EQ(fused.deviceNbr, 1);
  std::vector<std::string> classes;
  for (const auto& object : fused.objects) classes.push_back(object.classScores.begin()->first);
  EXPECT_EQ(classes, (std::vector<std::string>{"car", "human"}));
}

// A video scene made without the motion tracker says so, and since when it
// has been away, and so does the radar-video scene made from it, fused or
// passed through.
TEST_F(SceneHandlerTest, TheRadarVideoSceneSaysWhetherTheMotionTrackerHadDelivered) {
  // An enabled radar takes the fused path, where the two fields are copied by hand into a new
  // scene; a disabled one takes the pass-through path, where they come along with the copy.
  for (const bool enabled : {true, false}) {
    for (const bool delivered : {true, false}) {
      dispatched.clear();
      setRadar(enabled, "area");
      RadarVideoFusionSceneHandler h(radar_scenes::config(), [this](const std::vector<FusedScene>& scenes) {
        dispatched.push_back(scenes);
      });
      h.setFusionPipeline(true);
      h.setCameraParameters(radar_scenes::cameraText());
      FusedScene scene = radar_scenes::videoScene(timeline.next(), {radar_scenes::person(4, 0.0)});
      scene.motionInputDelivered = delivered;
      // Set to 0.7 s before the scene. When delivered is true the field stays as videoScene made
      // it, and the output is compared with that.
      if (!delivered) scene.motionInputMissingSince = scene.timestamp - 700'000;
      h.routeFusedScene(scene);
      ASSERT_EQ(dispatched.size(), 1u);
      for (const FusedScene& out : dispatched[0]) {
        EXPECT_EQ(out.motionInputDelivered, delivered)
            << out.fusionProfile << (enabled ? ", radar enabled" : ", radar disabled");
        EXPECT_EQ(out.motionInputMissingSince, scene.motionInputMissingSince) << out.fusionProfile;
      }
    }
  }
}

// The radar's track must go out even though the camera saw nothing, so the fused scene has one
// object and the video scene none.
TEST_F(SceneHandlerTest, EmptyVideoSceneStillRunsACycle) {
  handler.setFusionPipeline(true);
  handler.setCameraParameters(radar_scenes::cameraText());
  handler.handleRadarScene(*radar_scenes::radarScene(
      timeline.next(), radar_scenes::radarObjects(radar_scenes::radarPerson(9, 0.0))));
  const long long at = timeline.next();
  handler.routeFusedScene(radar_scenes::videoScene(at, {}));
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_EQ(dispatched[0].size(), 2u);
  EXPECT_TRUE(dispatched[0][0].objects.empty());
  ASSERT_EQ(dispatched[0][1].objects.size(), 1u);
  // Seconds in a double and back: within a microsecond.
  EXPECT_NEAR(dispatched[0][1].timestamp, at, 1);
  // Scene and object get the same computed time, so these two match exactly, unlike the comparison
  // with the input's stamp.
  EXPECT_EQ(dispatched[0][1].objects[0].timestamp, dispatched[0][1].timestamp);
}

TEST_F(SceneHandlerTest, ConfirmedFusedTrackIsAutomatic) {
  handler.setFusionPipeline(true);
  handler.setCameraParameters(radar_scenes::cameraText());
  radar_scenes::playFused(handler, timeline, 8);
  ASSERT_FALSE(dispatched.empty());
  // The last dispatch, once the track has been confirmed by the scenes played before; index 1 is
  // the fused scene.
  const FusedScene& fused = dispatched.back().at(1);
  ASSERT_EQ(fused.objects.size(), 1u);
  EXPECT_EQ(fused.objects[0].tags, (Tags{"1", "automatic", "maximizeDetections", "minimizeFalseAlarms"}));
  EXPECT_TRUE(fused.objects[0].distance.has_value());
}

TEST_F(SceneHandlerTest, RejectedCameraKeepsThePreviousOne) {
  handler.setCameraParameters(radar_scenes::cameraText());
  const auto before = handler.getCamera();
  // Makes sure there is a camera to keep; otherwise the comparisons below could match null with
  // null.
  ASSERT_TRUE(before);
  // The first text is not JSON, the second is JSON but not an object, and the third has a
  // resolution of the wrong kind.
  for (const std::string text : {"{", "[]", "{\"resolution\": \"wide\"}"}) {
    EXPECT_ANY_THROW(handler.setCameraParameters(text)) << text;
    EXPECT_EQ(handler.getCamera(), before) << text;
  }
  // Compares only the start of the message, since what follows "error=" is the parser's own text.
  // That "{" throws at all has been checked in the loop above.
  try {
    handler.setCameraParameters("{");
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Failed to load json from string: {, error=", 0), 0u);
  }
}

// Objects past the cap are dropped, so that one radar cycle stays bounded;
// the warning does not repeat with every scene.
TEST_F(SceneHandlerTest, ARadarSceneBringsAtMostTheCap) {
  const size_t cap = RadarVideoFusionSceneHandler::maxRadarObjectsPerScene;
  handler.setFusionPipeline(true);
  // Two scenes over the cap, one right after the other, so that the second meets a throttle that
  // has just let a warning out.
  for (int scene = 0; scene < 2; ++scene) {
    std::vector<std::unique_ptr<ovk::Radar::Object>> objects;
    for (size_t i = 0; i < cap + 3; ++i) {
      // Ids count from 1 and the positions spread from -0.9 to just under 0.9.
      objects.push_back(radar_scenes::radarPerson(static_cast<int>(i) + 1, -0.9f + 1.8f * i / (cap + 3)));
    }
    handler.handleRadarScene(*radar_scenes::radarScene(timeline.next(), std::move(objects)));
    const auto& radar = handler.getFusionModule().lastSensorTracks.at(Source::Radar);
    ASSERT_EQ(radar.size(), cap);
    // The cap keeps the front of the scene's list: of 259 objects those with ids 1 to 256 remain,
    // in order.
    EXPECT_EQ(radar.front()->id, 1);
    EXPECT_EQ(radar.back()->id, static_cast<int>(cap));
  }
  EXPECT_EQ(log.count(LOG_WARNING, "Radar scene of " + std::to_string(cap + 3) + " objects: only the first " +
                                       std::to_string(cap) + " are fused\n"),
            1);
}

// The leading slash of "/a/b" makes an empty first piece, which counts as the third; "a/b" has
// only two.
TEST_F(SceneHandlerTest, SnrBlockSourceNeedsThreeParts) {
  EXPECT_NO_THROW(handler.setSNRBlocks({}, {}, "/a/b"));
  EXPECT_THROW(handler.setSNRBlocks({}, {}, "a/b"), std::out_of_range);
}

}  // namespace
