// The seven capability structs that describe the camera, the product and the
// start options, and the snapshot that holds them once resolved.
//
//   ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> mine = full;  // copies two structs
//   mine.get<AnalyticsCapabilities>().cnnLite.get();
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/params/ParamValue.h"
#include "ovk/Resolution.h"

namespace scw {

struct VideoSourceParams {
  ParamValue<int> id{"id"};
  ParamValue<int> index{"index"};
  ParamValue<std::string> name{"name"};
  std::vector<ovk::Resolution> resolutions;  // empty: unset
  ParamValue<int> rotation{"rotation"};
  ParamValue<float> sensorAspectRatio{"sensorAspectRatio"};
  ParamValue<bool> isPtz{"isPtz"};
  ParamValue<bool> isFisheye{"isFisheye"};
  ParamValue<bool> isPanoramic{"isPanoramic"};
  ParamValue<bool> isCeilingMounted{"isCeilingMounted"};
};

struct RadarSourceParams {
  ParamValue<int> radarId{"radar-id"};
  ParamValue<std::string> name{"name"};
};

struct VideoCapabilities {
  std::map<int, VideoSourceParams> sources;
};

struct RadarCapabilities {
  std::map<int, RadarSourceParams> sources;
};

struct AnalyticsCapabilities {
  ParamValue<bool> cnnLite{"cnnLite"};
  ParamValue<std::set<std::string>> availableClasses{"availableClasses"};
  ParamValue<bool> subclassesAvailable{"subclassesAvailable"};
  ParamValue<bool> hasReId{"hasReId"};
  ParamValue<int> maxConcurrentDetectorChannels{"maxConcurrentDetectorChannels"};
  ParamValue<std::set<std::string>> availableProfiles{"availableProfiles"};
};

struct ApplicationCapabilities {
  ParamValue<bool> canDrawInSpecifiedResolutions{"canDrawInSpecifiedResolutions"};
  ParamValue<bool> supportPerspective{"supportPerspective"};
  ParamValue<bool> supportSubclasses{"supportSubclasses"};
  ParamValue<bool> supportVisualConfirmationTrails{"supportVisualConfirmationTrails"};
  ParamValue<bool> isHealthMonitoringSupported{"isHealthMonitoringSupported"};
  ParamValue<bool> supportObjectInArea{"supportObjectInArea"};
  ParamValue<bool> supportTimeInArea{"supportTimeInArea"};
  ParamValue<bool> supportLineCrossing{"supportLineCrossing"};
  ParamValue<bool> supportCrosslineCounting{"supportCrosslineCounting"};
  ParamValue<bool> supportOccupancyInArea{"supportOccupancyInArea"};
};

struct FeatureFlagSetting {
  FeatureFlagSetting() = default;
  explicit FeatureFlagSetting(const std::string& flagName) : name(flagName) {}

  // True when the flag is always on, else its value; throws when neither says.
  bool isEnabled() const {
    if (alwaysOn.value.value_or(false)) return true;
    return value.get();
  }

  ParamValue<bool> isExposed{"isExposed"};
  ParamValue<bool> alwaysOn{"alwaysOn"};
  ParamValue<bool> value{""};
  std::string name;
};

struct FeatureFlags {
  FeatureFlagSetting isTimeInAreaEnabled{"isTimeInAreaEnabled"};
  FeatureFlagSetting isObjectCountingEnabled{"isObjectCountingEnabled"};
  FeatureFlagSetting isOccupancyInAreaEnabled{"isOccupancyInAreaEnabled"};
  FeatureFlagSetting isUsingNextGenArchitecture{"isUsingNextGenArchitecture"};
  FeatureFlagSetting isAutocalibrationEnabled{"isAutocalibrationEnabled"};
  FeatureFlagSetting isPPEMonitoringEnabled{"isPPEMonitoringEnabled"};
  FeatureFlagSetting isVodRegionOfInterestEnabled{"isVodRegionOfInterestEnabled"};
};

struct DebugOptions {
  ParamValue<int> logFps{"logFps"};
  ParamValue<int> logModelInputImage{"logModelInputImage"};
  ParamValue<bool> serializeAnalyzedMessages{"serializeAnalyzedMessages"};
};

struct DeviceInfo {
  ParamValue<std::string> serialNumber{"serialNumber"};
  ParamValue<int> totalNumberOfVideoChannels{"totalNumberOfVideoChannels"};
};

// One value of each listed struct. A snapshot converts to any snapshot of a
// subset (in any order) by copying the wanted structs.
template <typename... Structs>
class ParamSnapshot {
 public:
  ParamSnapshot() = default;
  explicit ParamSnapshot(Structs... structs) : values_(std::move(structs)...) {}

  template <typename... Others>
  ParamSnapshot(const ParamSnapshot<Others...>& other) : values_(other.template get<Structs>()...) {}

  template <typename T>
  const T& get() const {
    return std::get<T>(values_);
  }

  template <typename T>
  T& get() {
    return std::get<T>(values_);
  }

 private:
  std::tuple<Structs...> values_;
};

using FullParamSnapshot = ParamSnapshot<VideoCapabilities, RadarCapabilities, AnalyticsCapabilities,
                                        ApplicationCapabilities, FeatureFlags, DebugOptions, DeviceInfo>;

// A source of one struct's values: builds a default struct, sets what it
// knows and hands it to the callback (at most once).
template <typename T>
class ParamProvider {
 public:
  virtual ~ParamProvider() = default;
  virtual void provide(std::function<void(T&)> callback) = 0;
};

// Walks the sources in key order: true at the first PTZ (fisheye) source;
// throws when a source before it leaves the value unset.
bool hasPtzVideoSource(const VideoCapabilities& video);
bool hasFisheyeVideoSource(const VideoCapabilities& video);

// The fusion configuration file for the device.
std::string selectFusionConfigPath(
    const ParamSnapshot<VideoCapabilities, FeatureFlags, AnalyticsCapabilities>& snapshot);

}  // namespace scw
