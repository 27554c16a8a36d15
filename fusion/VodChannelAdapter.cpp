/*
 * Subscribes the configured channels to the object detector and posts its frames with the boxes
 * turned into the orientation of the stream. A new configuration decides which channels to stop,
 * start or set up again, the last when a channel's region of interest has moved. Detector
 * callbacks share the stream observers and frame-rate trackers with this side, under the mutex.
 * The active channels and stored regions are not used by the callbacks and are accessed without
 * it.
 */
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/ClassHierarchy.h"
#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "fusion/VodRoi.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

ovk::VOD::VodChannelConfiguration toChannelConfiguration(const ovk::Geometry::Box& box) {
  return {box.left, box.top, box.right, box.bottom};
}

// True as soon as one edge differs by the tolerance or more, so rounding in the conversion does
// not restart a channel.
bool movedApart(const ovk::VOD::VodChannelConfiguration& a, const ovk::VOD::VodChannelConfiguration& b) {
  const float tolerance = ovk::Geometry::kTolerance;
  return std::fabs(a.left - b.left) >= tolerance || std::fabs(a.top - b.top) >= tolerance ||
         std::fabs(a.right - b.right) >= tolerance || std::fabs(a.bottom - b.bottom) >= tolerance;
}

}  // namespace

// The detector's threshold table doubles as the list of classes it can be asked for.
std::set<std::string> getVOD_SupportedClasses() {
  std::set<std::string> names;
  for (const auto& entry : detectorClassThresholds) names.insert(entry.first);
  return names;
}

// The detector is initialized once here and released in the destructor, so the adapter's
// subscriptions must lie between the two.
VOD_ChannelAdapter::VOD_ChannelAdapter(const std::set<std::string>& requestedClasses,
                                       ParamSnapshot<VideoCapabilities, FeatureFlags> snapshot, VideoInputHooks hooks)
    : MessageReceiver("VOD_ChannelAdapter"),
      requestedClasses(requestedClasses),
      videoCapabilities(snapshot.get<VideoCapabilities>()),
      featureFlags(snapshot.get<FeatureFlags>()),
      hooks(std::move(hooks)) {
  ovk::VOD::Handler::initialize(1);
}

VOD_ChannelAdapter::~VOD_ChannelAdapter() {
  // Has to precede the release: once it returns, the channels are torn down and no callback can
  // reach this object's members.
  stopAllSubscriptions();
  ovk::VOD::Handler::deinitialize();
}

void VOD_ChannelAdapter::receive(std::shared_ptr<Message> message) {
  if (const auto* update = dynamic_cast<const NewConfigurationMessage*>(message.get())) {
    handleNewConfiguration(update->getConfiguration());
  }
}

// Works out the wanted channels and the changed regions first, then stops, then starts. The order
// matters, as the starting steps read the regions stored by newChannelConfig().
void VOD_ChannelAdapter::handleNewConfiguration(const Configuration& configuration) {
  // An unset flag would end the program from here; it counts as off.
  bool regionOfInterestEnabled = false;
  try {
    regionOfInterestEnabled = featureFlags.isVodRegionOfInterestEnabled.isEnabled();
  } catch (const std::runtime_error&) {
    ovk::log::write(LOG_WARNING, "VOD_ChannelAdapter: feature flag %s is unset, no region of interest for the detector\n",
                    featureFlags.isVodRegionOfInterestEnabled.name.c_str());
  }

  std::set<int> wanted;
  std::set<int> changed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The trackers are rebuilt at each configuration, so the frame rate is measured anew even for
    // channels that stay.
    fpsTrackers.clear();
    for (const auto& device : configuration.getDevices()) {
      if (device.getType() != "radar") {
        wanted.insert(device.getId());
        fpsTrackers[device.getId()] = FpsTracker();
      }
    }
  }
  if (regionOfInterestEnabled) {
    for (const auto& device : configuration.getDevices()) {
      // Called for its side effect too: it stores the converted region, which startSubscriptions()
      // then hands to the detector.
      if (newChannelConfig(configuration, device, device.getId())) changed.insert(device.getId());
    }
  }

  // Collected apart from the active channels, since stopping erases from that set.
  std::set<int> unwanted;
  for (int channel : activeChannels) {
    if (wanted.count(channel) == 0) unwanted.insert(channel);
  }
  stopSubscriptions(unwanted);
  stopSubscriptions(changed);
  // Computed after the stops, so it reflects what is still active at this point.
  std::set<int> missing;
  for (int channel : wanted) {
    if (activeChannels.count(channel) == 0) missing.insert(channel);
  }
  const std::set<std::string> supported = getVOD_SupportedClasses();
  startSubscriptions(missing, supported);
  // Set up again in place: the channel stays subscribed once.
  startSubscriptions(changed, supported);
}

// Stores the channel's region as the detector needs it and tells whether the channel has to be set
// up again: on its first region, or when an edge has moved.
bool VOD_ChannelAdapter::newChannelConfig(const Configuration& configuration, const Config::Device& device,
                                          int channel) {
  std::optional<ovk::Geometry::Box> region;
  try {
    region = getVodRoi(configuration, ParamSnapshot<VideoCapabilities>(videoCapabilities), device);
  } catch (const std::runtime_error& error) {
    // Without the aspect ratio the region cannot be scaled; the channel keeps its subscription.
    ovk::log::write(LOG_WARNING, "VOD_ChannelAdapter: %s, no region of interest for channel %d\n", error.what(),
                    channel);
    return false;
  }
  if (!region) return false;

  // The region depends on rotation and mirroring, so the observer is needed here even if the
  // channel is not subscribed yet.
  ensureStreamObserver(channel);
  int rotation = 0;
  bool mirrored = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    rotation = streamObservers.at(channel)->getRotation();
    mirrored = streamObservers.at(channel)->isMirrored();
  }
  // The callback turns detector boxes by the rotation; the region goes the other way, from stream
  // to detector. A rotation of 90 is therefore passed as 270, and 0 as a full turn of 360.
  const auto converted =
      toChannelConfiguration(ovk::Geometry::createRotatedAndMirroredBox(*region, 360 - rotation, mirrored));
  const auto stored = channelConfigurations.find(channel);
  if (stored == channelConfigurations.end()) {
    channelConfigurations.emplace(channel, converted);
    return true;
  }
  const bool changed = movedApart(stored->second, converted);
  stored->second = converted;
  return changed;
}

// Does nothing if the channel has an observer. The mutex is taken twice, around the check and
// around the insertion, and emplace keeps an observer that is already there.
void VOD_ChannelAdapter::ensureStreamObserver(int channel) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (streamObservers.count(channel) != 0) return;
  }
  // Built outside the lock: it reads the device's parameters.
  std::unique_ptr<ovk::StreamObserver> observer = hooks.makeStreamObserver(channel);
  std::lock_guard<std::mutex> lock(mutex);
  streamObservers.emplace(channel, std::move(observer));
}

// Sets up the given channels, each with the same classes and with its stored region, if it has
// one.
void VOD_ChannelAdapter::startSubscriptions(const std::set<int>& channels,
                                            const std::set<std::string>& supportedClasses) {
  std::set<std::string> classes;
  for (const auto& name : requestedClasses) {
    // Requested classes that the detector does not support are left out without a message.
    if (supportedClasses.count(name) != 0) classes.insert(name);
  }
  for (int channel : channels) {
    // Must precede the setup: frames that arrive while the channel has no observer are discarded.
    ensureStreamObserver(channel);
    std::optional<ovk::VOD::VodChannelConfiguration> region;
    const auto stored = channelConfigurations.find(channel);
    if (stored != channelConfigurations.end()) region = stored->second;
    // A refused setup is retried by the detector input itself.
    ovk::VOD::Handler::setup(
        channel,
        [this](std::unique_ptr<ovk::VOD::DetectionData> data, int frameChannel) {
          vodHandlerCallback(std::move(data), frameChannel);
        },
        classes, region);
    activeChannels.insert(channel);
  }
}

// The argument must not be the set of active channels itself, since the loop erases from that one.
// The mutex is taken after the teardown, because a callback still running needs it to finish.
void VOD_ChannelAdapter::stopSubscriptions(const std::set<int>& channels) {
  for (int channel : channels) {
    // Returns once no callback of the channel runs; only then may the observer go.
    ovk::VOD::Handler::teardown(channel);
    activeChannels.erase(channel);
    std::lock_guard<std::mutex> lock(mutex);
    streamObservers.erase(channel);
  }
}

// Loops on its own for that reason and clears the active channels only after the loop.
void VOD_ChannelAdapter::stopAllSubscriptions() {
  for (int channel : activeChannels) ovk::VOD::Handler::teardown(channel);
  activeChannels.clear();
  std::lock_guard<std::mutex> lock(mutex);
  streamObservers.clear();
}

// Converts one detector frame. Boxes and frame rate are worked out under the mutex, and the
// message is posted after its release, so receivers do not run with it held.
void VOD_ChannelAdapter::vodHandlerCallback(std::unique_ptr<ovk::VOD::DetectionData> data, int channel) {
  float fps = 0.0f;
  std::vector<VOD_Detection> detections;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto observer = streamObservers.find(channel);
    // A frame outside the channel's subscription has no known orientation.
    if (observer == streamObservers.end()) return;
    const int rotation = observer->second->getRotation();
    const bool mirrored = observer->second->isMirrored();
    detections.reserve(data->detections.size());
    for (const auto& detection : data->detections) {
      // Each box is turned by the rotation as it is now, so a change of orientation takes effect
      // with the next frame.
      const ovk::Geometry::Box box = ovk::Geometry::createRotatedAndMirroredBox(
          {detection.left, detection.top, detection.right, detection.bottom}, rotation, mirrored);
      detections.emplace_back(detection.id, detection.className, detection.attributes, box, detection.score,
                              detection.status);
    }
    FpsTracker& tracker = fpsTrackers[channel];
    // The frame time is in nanoseconds and the tracker takes microseconds. The sample is added
    // before the rate is read, so the rate includes this frame.
    tracker.addSample(std::chrono::microseconds(static_cast<std::int64_t>(data->timestamp / 1000)));
    fps = tracker.getFps();
  }
  hooks.post(std::make_shared<VOD_SceneMessage>(channel, fps,
                                                VOD_DetectionContainer(data->timestamp, std::move(detections))));
}

}  // namespace scw
