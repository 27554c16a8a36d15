// Test control of the radar-scene subscriber stand-in (tests link the library
// itself, so these are plain calls): a failing create, the provider going
// down and up, and frames delivered now, well-formed or not.
//
//   echofeed::setProviderUpForTest(false);   // subscribes now return -3
//   echofeed::deliverFrameForTest(std::string("\0\0\0\4", 4));  // a frame of length 4
#pragma once

#include <string>

#include "platform/echofeed/echofeed.h"
#include "schemas/radar_scene.pb.h"
#include "sim/scene/Player.h"

namespace echofeed {

// Creates succeed, the provider is up, scenes play live; subscribers stay.
void resetForTest();
void failCreateForTest(bool fail);
// Down: subscribed subscribers stop (their disconnect callbacks run) and
// subscribes return -3. Up: subscribers with reconnection on that wait for
// the provider start delivering. Returns once the subscribers have followed.
void setProviderUpForTest(bool up);
void setScenePaceForTest(sim::Pace pace);

// The scene as a well-formed frame to every subscribed subscriber; returns
// once delivered.
void deliverSceneForTest(const RadarScene::Scene& scene);
// Exactly these bytes, in a buffer of exactly their size, whatever their
// prefix says; returns once delivered.
void deliverFrameForTest(const std::string& frame);
// A late library: delivers these bytes to the frame callback of the
// subscriber deleted last, with its user data, past its gate. Returns once
// done; nothing happens if none was deleted.
void deliverToDeletedForTest(const std::string& frame);
void flushForTest();

// Subscribers created and not yet deleted.
int subscribersForTest();
// Subscribers that receive frames.
int subscribedForTest();
// How often the library has read the device's scene file.
int sceneReadsForTest();

}  // namespace echofeed
