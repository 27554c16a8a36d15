/*
 * Receives detection sets from the detector library and posts them on the Channel as scenes.
 * Starting a channel first stores its rotation source and then sets up the handler, whose callback
 * leads to onDetections; there the set is converted, turned by the current rotation and sent. The
 * map of rotation sources is shared between starting, stopping and delivery, and is guarded by one
 * mutex. A channel without an entry in that map gets no scenes.
 */
#include "trackmerge/core/VodInput.h"

#include <exception>
#include <utility>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"

namespace trackmerge {

namespace {

// An attribute counts only with a value and a confidence other than 0.
void addAttribute(VodDetection& detection, const ovk::VOD::Attribute& attribute) {
  if (!attribute.className || !attribute.score || *attribute.score == 0) return;
  const std::string& value = *attribute.className;
  const float confidence = static_cast<float>(*attribute.score);
  if (attribute.type == "vehicle_color") {
    // Colours are appended, so several candidates of one detection are kept in the order they
    // arrive.
    if (value != "unknown") detection.colors.push_back({value, confidence});
  } else if (attribute.type == "clothing_upper_color" || attribute.type == "clothing_lower_color") {
    if (value == "unknown") return;
    // Created only for the first usable colour. An empty optional therefore means that no clothing
    // colour was reported, and a present one has an entry in at least one of its lists.
    if (!detection.clothingColors) detection.clothingColors.emplace();
    auto& list = attribute.type == "clothing_upper_color" ? detection.clothingColors->upper
                                                          : detection.clothingColors->lower;
    list.push_back({value, confidence});
  } else if (attribute.type == "human_face_visibility") {
    if (value != "face_visible" && value != "face_non_visible") return;
    if (!detection.faceVisibility) detection.faceVisibility.emplace();
    if (value == "face_visible") {
      // Holds one value per kind: a later attribute of the same kind replaces the earlier
      // confidence, while the other kind stays untouched.
      detection.faceVisibility->visible = confidence;
    } else {
      detection.faceVisibility->nonVisible = confidence;
    }
  }
}

}  // namespace

// Copies what it needs out of the set, so the scene stays valid after the set is destroyed.
// Detections without usable attributes or classifications are kept, with empty lists.
VodScene toVodScene(const ovk::VOD::DetectionData& data, int channel) {
  VodScene scene;
  scene.channel = channel;
  scene.timestamp = std::chrono::nanoseconds(static_cast<std::int64_t>(data.timestamp));
  for (const ovk::VOD::Event& event : data.events) {
    // Only events with action 0 mark an ended track. Collecting into a set makes repeated events
    // for one object harmless.
    if (event.action == 0) scene.deletedIds.insert(event.objectId);
  }
  for (const ovk::VOD::Detection& d : data.detections) {
    VodDetection detection;
    detection.id = d.id;
    detection.timestamp = scene.timestamp;
    detection.box = {d.left, d.top, d.right, d.bottom};
    detection.className = d.className;
    detection.score = static_cast<float>(d.score);
    detection.status = d.status;
    for (const ovk::VOD::Attribute& attribute : d.attributes) addAttribute(detection, attribute);
    for (const ovk::VOD::Classification& c : d.classifications) {
      if (c.className && c.score && *c.score != 0) detection.classes.push_back({*c.className, static_cast<float>(*c.score)});
    }
    scene.detections.push_back(std::move(detection));
  }
  return scene;
}

void rotate(VodScene& scene, int rotation) {
  for (VodDetection& detection : scene.detections) {
    detection.box = ovk::Geometry::createRotatedAndMirroredBox(detection.box, rotation, false);
  }
}

VodChannelAdapter::VodChannelAdapter(std::set<std::string> classes,
                                     std::shared_ptr<VideoRotationFactory> rotationFactory)
    : classes(std::move(classes)), rotationFactory(std::move(rotationFactory)) {
  ovk::VOD::Handler::initialize(1);
}

// The catch is needed because a destructor is noexcept by default: an exception leaving it would
// end the process. Channels still active are torn down before the handler itself.
VodChannelAdapter::~VodChannelAdapter() {
  try {
    for (int channel : getActiveChannels()) {
      ovk::VOD::Handler::teardown(channel);
      ovk::log::write(LOG_INFO, "Stopped VOD subscription on channel: %i\n", channel);
    }
    ovk::VOD::Handler::deinitialize();
  } catch (const std::exception&) {
    ovk::log::write(LOG_ERR, "VOD unsubscribe failed!\n");
  }
}

void VodChannelAdapter::onStart(int channel) {
  // Created before the lock is taken, so deliveries for other channels wait only for the map
  // update.
  std::unique_ptr<VideoRotation> rotation = rotationFactory->create(channel);
  {
    std::lock_guard<std::mutex> lock(rotationsMutex);
    rotations[channel] = std::move(rotation);
  }
  // Must follow the map entry: a set delivered right after setup would find no rotation and be
  // dropped.
  ovk::VOD::Handler::setup(
      channel,
      [this](std::unique_ptr<ovk::VOD::DetectionData> data, int from) { onDetections(std::move(data), from); },
      classes);
  ovk::log::write(LOG_INFO, "VOD subscription started on channel %d\n", channel);
}

void VodChannelAdapter::onStop(int channel) {
  // Runs without the mutex, so a delivery in progress can still take it and finish. The entry goes
  // away afterwards.
  ovk::VOD::Handler::teardown(channel);
  ovk::log::write(LOG_INFO, "Stopped VOD subscription on channel: %i\n", channel);
  std::lock_guard<std::mutex> lock(rotationsMutex);
  rotations.erase(channel);
}

void VodChannelAdapter::receive(const std::shared_ptr<Message>&) {}

void VodChannelAdapter::onDetections(std::unique_ptr<ovk::VOD::DetectionData> data, int channel) {
  if (!data) return;
  try {
    VodScene scene = toVodScene(*data, channel);
    int rotation = 0;
    {
      // Held across the query so that onStop cannot destroy the rotation
      // object under it; the object serialises its own reads.
      std::lock_guard<std::mutex> lock(rotationsMutex);
      auto found = rotations.find(channel);
      if (found == rotations.end()) return;  // a delivery that raced with onStop
      rotation = found->second->getRotation();
    }
    // The rotation was copied out as a number, so turning and sending need no lock.
    rotate(scene, rotation);
    Channel::sendMessage(std::make_shared<VodSceneMessage>(std::move(scene)));
  } catch (const std::exception& error) {
    // Nothing may escape into the detection library's thread.
    ovk::log::write(LOG_ERR, "Dropped a VOD scene of channel %d: %s\n", channel, error.what());
  }
}

}  // namespace trackmerge
