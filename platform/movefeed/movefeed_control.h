// Test control of the video-scene subscriber stand-in (tests link the
// library itself, so these are plain calls): a failing create, a refused
// subscribe, scenes delivered now and lost providers.
//
//   movefeed::setSubscribeResultForTest(VIDEO_SCENE_SUBSCRIBER_NO_PROVIDER);
//   movefeed::deliverForTest(0, trackfeed::encodeScene(scene));  // source index 0
//   movefeed::disconnectForTest(0);
#pragma once

#include <cstdint>
#include <vector>

#include "platform/movefeed/movefeed.h"
#include "sim/scene/Player.h"

namespace movefeed {

// Creates succeed, subscribes return 0, scenes play live; subscribers stay.
void resetForTest();
void failCreateForTest(bool fail);
// What video_scene_subscriber_subscribe returns (0 accepts).
void setSubscribeResultForTest(int code);
// What the enable and set-callback calls return (0 accepts).
void setSetupResultForTest(int code);
void setScenePaceForTest(sim::Pace pace);

// Delivers a copy of the buffer, as it stands, to every subscribed subscriber
// of the source index on the library's thread; returns once delivered.
void deliverForTest(int sourceIndex, const std::vector<std::uint8_t>& buffer);
// Every subscribed subscriber of the source index loses its provider: its
// disconnect callback runs on the library's thread. Returns once done.
void disconnectForTest(int sourceIndex);
// A late library: delivers a copy of the buffer, then the disconnect, to the
// callbacks of the subscriber deleted last, with its user data, past its
// gate. Returns once done; nothing happens if none was deleted.
void deliverToDeletedForTest(const std::vector<std::uint8_t>& buffer);
void flushForTest();

// Subscribers created and not yet deleted.
int subscribersForTest();
// Subscribers of the source index that receive scenes.
int subscribedForTest(int sourceIndex);
// How often the library has read the device's scene file.
int sceneReadsForTest();

}  // namespace movefeed
