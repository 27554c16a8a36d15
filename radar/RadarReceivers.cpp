/*
 * Turns radar callbacks and bus messages into fused scenes. Radar scenes and camera texts arrive
 * in callbacks that only post them as messages, so the fusion state is changed later, when the bus
 * delivers them. The fusion adapter gives radar scenes and camera texts straight to its handler
 * and everything else to its router, whose fused scenes also end in the handler. What the handler
 * dispatches goes back on the bus as a new message.
 */
#include "radar/RadarReceivers.h"

#include <chrono>
#include <exception>
#include <utility>

#include "app/bus/Channel.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "ovk/radar/Radar.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Camera texts come from outside; a failure message quotes them.
constexpr size_t maxLoggedLength = 256;

// Cuts on bytes and then adds the dots: a text of 300 bytes becomes 259 long, one of 256 stays
// whole.
std::string shortened(std::string text) {
  if (text.size() > maxLoggedLength) text = text.substr(0, maxLoggedLength) + "...";
  return text;
}

// A free function without adapter state, so a callback never touches a RadarChannelAdapter.
void postRadarScene(std::unique_ptr<ovk::Radar::Scene>& scene) {
  if (!scene) return;  // a frame that did not decode
  Channel::sendMessage(std::make_shared<RadarSceneMessage>(std::move(scene)));
}

}  // namespace

// Gives the first radar's id as configured, even 0 or negative, so callers must test for a
// positive id before using it.
int radarDeviceId(const std::vector<Config::Device>& devices) {
  for (const auto& device : devices) {
    if (device.getType() == "radar") return device.getId();
  }
  return 0;
}

RadarChannelAdapter::RadarChannelAdapter() : MessageReceiver("RadarChannelAdapter") {}

RadarChannelAdapter::~RadarChannelAdapter() {
  if (subscribedRadarId > 0) ovk::Radar::unsubscribe(subscribedRadarId);
}

void RadarChannelAdapter::receive(std::shared_ptr<Message> message) {
  if (!message || message->getType() != NewConfigurationMessage::type) return;
  const auto& configuration = std::static_pointer_cast<NewConfigurationMessage>(message)->getConfiguration();
  configuredRadarId = radarDeviceId(configuration.getDevices());
  if (configuredRadarId >= 1) {
    // With radar 2 subscribed, a configuration naming radar 3 ends here and 2 goes on.
    if (subscribedRadarId != 0) return;
    const unsigned flags =
        ovk::Radar::kBoundingBoxFlag | ovk::Radar::kPolygonFlag | ovk::Radar::kVelocityFlag;
    // The id is stored only on success; after a failure it stays 0 and the next configuration with
    // a radar tries again.
    if (ovk::Radar::subscribe(configuredRadarId, flags, postRadarScene))
      subscribedRadarId = configuredRadarId;
  } else if (subscribedRadarId > 0) {
    ovk::Radar::unsubscribe(subscribedRadarId);
    subscribedRadarId = 0;
  }
}

RadarTransformChannelAdapter::RadarTransformChannelAdapter()
    : MessageReceiver("RadarTransformChannelAdapter") {}

RadarTransformChannelAdapter::~RadarTransformChannelAdapter() {
  if (connected_) ovk::Radar::disconnect();
}

void RadarTransformChannelAdapter::receive(std::shared_ptr<Message>) {
  // A message here means this receiver is on the bus, and so is every one
  // registered before it, the fusion adapter among them.
  if (connectTried_) return;
  // Set before the attempt, so a failed connect is not repeated by later messages.
  connectTried_ = true;
  connected_ = ovk::Radar::connect([](std::string text) {
    Channel::sendMessage(std::make_shared<RadarCameraParametersChangedMessage>(std::move(text)));
  });
}

// The router's callback uses the handler, which is therefore declared, and so built, before the
// router.
RadarVideoFusionChannelAdapter::RadarVideoFusionChannelAdapter(const FusionConfig& fusionConfig,
                                                               const PrecisionRecallCurveMap& curves,
                                                               const RadarVideoFusion::Config& config)
    : MessageReceiver("RadarVideoFusionChannelAdapter"),
      handler(config, [this](const std::vector<FusedScene>& scenes) { dispatchFusedSceneMessage(scenes); }),
      router(fusionConfig, curves, [this](FusedScene scene) { handler.routeFusedScene(std::move(scene)); }) {}

void RadarVideoFusionChannelAdapter::receive(std::shared_ptr<Message> message) noexcept {
  if (!message) return;
  try {
    // receive is noexcept, so an exception that got past these catches would end the process.
    handle(message);
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "RadarVideoFusionChannelAdapter: %s failed: %s\n", message->getType().c_str(),
                    shortened(error.what()).c_str());
  } catch (...) {
    ovk::log::write(LOG_ERR, "RadarVideoFusionChannelAdapter: %s failed\n", message->getType().c_str());
  }
}

void RadarVideoFusionChannelAdapter::handle(const std::shared_ptr<Message>& message) {
  const std::string& type = message->getType();
  if (type == RadarSceneMessage::type) {
    const ovk::Radar::Scene& scene = std::static_pointer_cast<RadarSceneMessage>(message)->getScene();
    using std::chrono::microseconds;
    const long long now =
        std::chrono::duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
    // Both times are in microseconds: a scene exactly 1000000 ahead is still fused, one more and
    // it is dropped. The throttle below limits only the log line, not the dropping.
    if (scene.timestamp > now + microseconds(maxRadarSceneTimeAhead).count()) {
      if (futureSceneLog.allow()) {
        ovk::log::write(LOG_WARNING, "Radar scene dropped: its time is %lld ms ahead of the clock\n",
                        static_cast<long long>((scene.timestamp - now) / 1000));
      }
      return;
    }
    handler.handleRadarScene(scene);
  } else if (type == NewConfigurationMessage::type) {
    const auto& configuration =
        std::static_pointer_cast<NewConfigurationMessage>(message)->getConfiguration();
    const int radarId = radarDeviceId(configuration.getDevices());
    // The last scenario decides; each switch from on to off clears the fusion.
    for (const Config::Scenario* scenario : configuration.getAllScenarios()) {
      // With radar 2, scenarios on devices {1, 2} and then {1} switch the fusion on and then off.
      // Without scenarios the loop does not run and the previous setting stays.
      bool usesRadar = false;
      for (const int device : scenario->devices) usesRadar = usesRadar || (radarId > 0 && device == radarId);
      handler.setFusionPipeline(usesRadar);
    }
    // The router needs the configuration too, for the video fusion.
    router.route(message);
  } else if (type == RadarCameraParametersChangedMessage::type) {
    handler.setCameraParameters(
        std::static_pointer_cast<RadarCameraParametersChangedMessage>(message)->getSerializedParameters());
  } else {
    router.route(message);
  }
}

void RadarVideoFusionChannelAdapter::dispatchFusedSceneMessage(const std::vector<FusedScene>& scenes) const {
  Channel::sendMessage(std::make_shared<FusedSceneMessage>(scenes));
}

// Enters the handler on the caller's thread, past the bus and the catches in receive, so an
// exception reaches the caller.
void RadarVideoFusionChannelAdapter::setSNRBlocks(const std::deque<std::vector<double>>& blocks,
                                                  const std::deque<std::chrono::microseconds>& timestamps,
                                                  const std::string& source) {
  handler.setSNRBlocks(blocks, timestamps, source);
}

}  // namespace scw
