// The classic overlay: turns each render message into the camera's full set
// of renderables and hands it to the registered stream drawer. Between
// messages it keeps only the devices with an overlay (told through setup),
// the styles, the overlay options, the trails of alarming objects and the
// visual-log scenes drawn on top while the visual log is on.
//
//   auto adapter = std::make_shared<StreamDrawerAdapter>(resources + "/visual_log_config.json", true, video);
//   Channel::registerReceiver(adapter);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "overlay/render/RenderMessage.h"
#include "overlay/styles/StreamDrawerAdapterStyles.h"
#include "overlay/visuallog/VisualLogConsumers.h"
#include "ovk/Resolution.h"

namespace scw {

class Configuration;

struct StreamDrawerAdapterDevice {
  std::vector<int> scenarioIds;  // in insertion order
  std::vector<ovk::Resolution> resolutions;

  // Every scenario id of this device is among the other's; empty equals anything.
  bool operator==(const StreamDrawerAdapterDevice& other) const;
  bool operator!=(const StreamDrawerAdapterDevice& other) const { return !(*this == other); }
};

// The devices that have an overlay, with their resolutions.
class StreamDrawerAdapterDevices {
 public:
  // A device keeps the resolutions of its first scenario; later ones only
  // add their scenario id.
  void insert(int device, int scenarioId, const std::vector<ovk::Resolution>& resolutions);
  void clear() { devices_.clear(); }

  // Same devices, each with the same resolutions in any order (an empty
  // list, all of the camera's streams, equals only an empty list).
  bool operator==(const StreamDrawerAdapterDevices& other) const;
  bool operator!=(const StreamDrawerAdapterDevices& other) const { return !(*this == other); }

  std::map<int, std::vector<ovk::Resolution>> getResolutions() const;
  bool hasDevice(int device) const { return devices_.count(device) != 0; }
  std::vector<int> getScenarioIds(int device) const;

 private:
  std::map<int, StreamDrawerAdapterDevice> devices_;
};

class StreamDrawerAdapter : public MessageReceiver {
 public:
  // Loads the font atlas of the package's resources; throws
  // std::runtime_error when it cannot.
  StreamDrawerAdapter(const std::string& visualLogConfigPath, bool iconsOnBoxes,
                      const ParamSnapshot<VideoCapabilities>& videoSources);
  // Unloads the stream-drawer plug-in.
  ~StreamDrawerAdapter() override;

  void receive(std::shared_ptr<Message> message) override;
  void handleRenderMessage(const RenderMessage& message);

 private:
  void handleConfiguration(const Configuration& configuration);
  void handleVisualLogScene(const VisualLogSceneBuilder& builder);
  // False for a scenario's scene (tag "scenario.<type>.<id>") when the
  // configuration holds no such scenario on the device.
  bool drawsForConfiguredScenario(int device, const std::string& tag) const;
  void forgetScenesOfRemovedScenarios();
  void toggleDebugMode();
  // Re-reads the visual-log configuration when its file changed.
  void checkVisualLogConfig(std::int64_t sceneTime);
  // The file's modification time in nanoseconds; the stored one when it
  // cannot be examined.
  std::int64_t configModificationTime() const;
  std::map<int, float> aspectRatios() const;
  std::vector<RenderablePtr> objectRenderables(const RenderMessage& message, std::vector<int>& seen);
  void appendRenderData(const RenderMessage& message, std::vector<RenderablePtr>& renderables) const;
  void appendTrails(const RenderMessage& message, const std::vector<int>& seen,
                    std::vector<RenderablePtr>& renderables);

  const DefaultStreamDrawerStylingFactory stylingFactory_;
  const ParamSnapshot<VideoCapabilities> videoSources_;
  std::unique_ptr<StreamDrawerAdapterStyles> styles_;
  StreamDrawerAdapterDevices devices_;
  std::set<std::tuple<int, std::string, int>> configuredScenarios_;  // device, type, scenario id
  TextRendererPtr textRenderer_;
  const std::string visualLogConfigPath_;
  std::int64_t lastConfigCheck_ = 0;  // nanoseconds of scene time
  std::int64_t configModificationTime_ = 0;  // nanoseconds
  VisualLogConfig visualLogConfig_;
  std::map<int, std::map<std::string, VisualLogSceneBuilder>> visualLogScenes_;
  bool visualLogActive_ = false;
  int consumerId_ = 0;
  bool debugMode_ = false;
  bool trailActive_ = false;
  bool boundingBoxActive_ = false;
  std::map<int, std::map<int, StreamDrawerAdapterStyles::StreamDrawerTrail>> trails_;
};

}  // namespace scw
