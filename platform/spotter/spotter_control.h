// Test control of the detection subscriber stand-in: calls it refuses, frames
// delivered now, subscriptions the service ends, and what it was sent.
//
//   spotter::refuseForTest(spotter::Call::subscribe);
//   spotter::deliverForTest(0, scene.SerializeAsString());  // channel index 0
//   spotter::teardownForTest(0);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/spotter/spotter.h"
#include "schemas/video_object_detection.pb.h"
#include "sim/scene/Player.h"

namespace spotter {

enum class Call {
  create,
  setDetectionCallback,
  setTeardownCallback,
  setReceiveEmptyHits,
  setChannelConfiguration,
  useChannelConfiguration,
  subscribe,
  unsubscribe,
  deleteSubscriber,
  getVersion,
  getClasses,
  getDetectorInformation,
};

// Lifts every refusal, forgets the channel configurations and goes back to
// playing scenes live. Subscribers stay.
void resetForTest();
// The call fails (returns -1) until lifted.
void refuseForTest(Call call, bool refuse = true);
// The detector information is answered with exactly these bytes; nothing
// goes back to the device's.
void setDetectorInformationForTest(const std::optional<std::string>& bytes);
// How subscribers play the scene script from their subscribe on.
void setScenePaceForTest(sim::Pace pace);

// Delivers the bytes as one frame to every subscribed subscriber of the
// channel index, on the library's thread; returns once they are delivered.
void deliverForTest(int channelIndex, const std::string& bytes);
// The service ends every subscription of the channel index: their teardown
// callbacks run on the library's thread and no frames follow. Returns once done.
void teardownForTest(int channelIndex);
// A late library: delivers the bytes as one frame, then the teardown, to the
// callbacks of the subscriber deleted last, with its user data, past its
// gate. Returns once done; nothing happens if none was deleted.
void deliverToDeletedForTest(const std::string& bytes);
// Returns once everything queued on the library's thread has run.
void flushForTest();

// Subscribers created and not yet deleted.
int subscribersForTest();
// Subscribers of the channel index that receive frames.
int subscribedForTest(int channelIndex);
// How often the library has read the device's scene file.
int sceneReadsForTest();
// Every region of interest set, in order: channel index and region.
std::vector<std::pair<int, VOD::BoundingBox>> channelConfigurationsForTest();

}  // namespace spotter
