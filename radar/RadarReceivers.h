// The radar receivers that the receiver factory creates on products with a
// radar: the radar-scene subscription, the radar transform's camera
// parameters, and the radar-video fusion in place of the video-only fusion
// adapter. receive runs on the bus dispatcher; the radar callbacks run on
// the radar libraries' threads and only post messages.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "config/ConfigTypes.h"
#include "fusion/FusionConfig.h"
#include "fusion/FusionMessageRouter.h"
#include "fusion/PrecisionRecallCurveMap.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "ovk/sys/LogThrottle.h"
#include "radar/handler/RadarVideoFusionSceneHandler.h"

namespace scw {

// The id of the configuration's first radar device, 0 without one.
int radarDeviceId(const std::vector<Config::Device>& devices);

// Subscribes the radar scenes of the configured radar and posts each scene
// as a RadarSceneMessage. A running subscription stays until a configuration
// names no radar, even when the radar id changes.
class RadarChannelAdapter : public MessageReceiver {
 public:
  RadarChannelAdapter();
  ~RadarChannelAdapter() override;
  void receive(std::shared_ptr<Message> message) override;
  int getRadarId(const std::vector<Config::Device>& devices) const { return radarDeviceId(devices); }

  int subscribedRadarId = 0;
  int configuredRadarId = 0;
};

// Posts every camera-parameter text of the radar transform as a
// RadarCameraParametersChangedMessage while it lives. It connects when the
// first message reaches it: the transform reports the camera at once, and
// the receivers are all created before any is registered, so a report sent
// from the constructor could be dispatched before the fusion adapter is on
// the bus (a loaded core runs the transform's thread first), and the fusion
// would never get a camera.
class RadarTransformChannelAdapter : public MessageReceiver {
 public:
  RadarTransformChannelAdapter();
  ~RadarTransformChannelAdapter() override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  // Both touched on the dispatcher, and by the destructor once the bus no
  // longer delivers to this receiver.
  bool connectTried_ = false;
  bool connected_ = false;
};

// Runs the video fusion through its own router and the radar-video fusion
// on top, and posts each dispatch as one FusedSceneMessage. Nothing escapes
// receive: a rejected camera text or a failed cycle is logged and the
// previous state goes on. A radar scene stamped more than
// maxRadarSceneTimeAhead ahead of the steady clock is dropped: its tracks
// would never coast and would stay in every fused scene until the clock
// caught up.
class RadarVideoFusionChannelAdapter : public MessageReceiver {
 public:
  static constexpr std::chrono::seconds maxRadarSceneTimeAhead{1};

  RadarVideoFusionChannelAdapter(const FusionConfig& fusionConfig, const PrecisionRecallCurveMap& curves,
                                 const RadarVideoFusion::Config& config);
  void receive(std::shared_ptr<Message> message) noexcept override;
  void dispatchFusedSceneMessage(const std::vector<FusedScene>& scenes) const;
  void setSNRBlocks(const std::deque<std::vector<double>>& blocks,
                    const std::deque<std::chrono::microseconds>& timestamps, const std::string& source);
  int getRadarId(const std::vector<Config::Device>& devices) const { return radarDeviceId(devices); }

  const RadarVideoFusionSceneHandler& getHandlerForTest() const { return handler; }

 private:
  void handle(const std::shared_ptr<Message>& message);

  RadarVideoFusionSceneHandler handler;
  FusionMessageRouter router;
  ovk::log::Throttle futureSceneLog;
};

}  // namespace scw
