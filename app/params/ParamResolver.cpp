/*
 * Folds the structs that providers deliver into one set of values and answers questions about the
 * result. resolve runs the providers, whose callbacks lead to the update overload for their
 * struct, and that overload hands the fields to the matching merge. Because providers run from low
 * to high priority, merge can simply let an incoming set value overwrite the current one. The
 * functions at the end read a snapshot and throw when they meet an unset value they need.
 */
#include "app/params/ParamResolver.h"

#include "app/constants/Constants.h"

namespace scw {
namespace {

// Being set is what counts, not being true: an incoming false replaces a current true. Only the
// value is copied, so the current name stays for error texts.
template <typename T>
void merge(ParamValue<T>& current, const ParamValue<T>& incoming) {
  if (incoming.isSet()) current.value = incoming.value;
}

// A non-empty list replaces the current one whole; the two are not joined.
void merge(std::vector<ovk::Resolution>& current, const std::vector<ovk::Resolution>& incoming) {
  if (!incoming.empty()) current = incoming;
}

// The three parts merge separately, so one provider can give alwaysOn, another the value and a
// third isExposed for the same flag.
void merge(FeatureFlagSetting& current, const FeatureFlagSetting& incoming) {
  merge(current.isExposed, incoming.isExposed);
  merge(current.alwaysOn, incoming.alwaysOn);
  merge(current.value, incoming.value);
  current.name = incoming.name;
}

void merge(VideoSourceParams& current, const VideoSourceParams& incoming) {
  merge(current.id, incoming.id);
  merge(current.index, incoming.index);
  merge(current.name, incoming.name);
  merge(current.resolutions, incoming.resolutions);
  merge(current.rotation, incoming.rotation);
  merge(current.sensorAspectRatio, incoming.sensorAspectRatio);
  merge(current.isPtz, incoming.isPtz);
  merge(current.isFisheye, incoming.isFisheye);
  merge(current.isPanoramic, incoming.isPanoramic);
  merge(current.isCeilingMounted, incoming.isCeilingMounted);
}

void merge(RadarSourceParams& current, const RadarSourceParams& incoming) {
  merge(current.radarId, incoming.radarId);
  merge(current.name, incoming.name);
}

// Maps with the same keys merge entry by entry; any other map replaces the
// current one whole.
template <typename Source>
void mergeSources(std::map<int, Source>& current, const std::map<int, Source>& incoming) {
  // Without this return an empty map would differ in size from a filled one and erase it below.
  if (incoming.empty()) return;
  bool sameKeys = current.size() == incoming.size();
  // Both maps are sorted by key, so walking them in step compares the keys pairwise. Different
  // sizes make sameKeys false beforehand, which keeps i from running past its end.
  for (auto c = current.cbegin(), i = incoming.cbegin(); sameKeys && c != current.end(); ++c, ++i) {
    sameKeys = c->first == i->first;
  }
  if (!sameKeys) {
    // Keys {1, 2} met by {1, 2, 3} end here, and source 1 loses whatever only the current map
    // held. The first filled map also takes this path, as current is still empty.
    current = incoming;
    return;
  }
  for (const auto& [key, source] : incoming) merge(current.at(key), source);
}

// Sources are visited in ascending key order up to the first true one. A predicate that reads with
// get therefore throws on an unset value only if the search gets that far.
template <typename Predicate>
bool anySourceUntilTrue(const VideoCapabilities& video, Predicate value) {
  for (const auto& [key, source] : video.sources) {
    (void)key;
    if (value(source)) return true;
  }
  return false;
}

}  // namespace

void ParamResolver::update(VideoCapabilities& incoming) {
  mergeSources(values_.get<VideoCapabilities>().sources, incoming.sources);
}

void ParamResolver::update(RadarCapabilities& incoming) {
  mergeSources(values_.get<RadarCapabilities>().sources, incoming.sources);
}

void ParamResolver::update(AnalyticsCapabilities& incoming) {
  auto& current = values_.get<AnalyticsCapabilities>();
  merge(current.cnnLite, incoming.cnnLite);
  merge(current.availableClasses, incoming.availableClasses);
  merge(current.subclassesAvailable, incoming.subclassesAvailable);
  merge(current.hasReId, incoming.hasReId);
  merge(current.maxConcurrentDetectorChannels, incoming.maxConcurrentDetectorChannels);
  merge(current.availableProfiles, incoming.availableProfiles);
}

void ParamResolver::update(ApplicationCapabilities& incoming) {
  auto& current = values_.get<ApplicationCapabilities>();
  merge(current.canDrawInSpecifiedResolutions, incoming.canDrawInSpecifiedResolutions);
  merge(current.supportPerspective, incoming.supportPerspective);
  merge(current.supportSubclasses, incoming.supportSubclasses);
  merge(current.supportVisualConfirmationTrails, incoming.supportVisualConfirmationTrails);
  merge(current.isHealthMonitoringSupported, incoming.isHealthMonitoringSupported);
  merge(current.supportObjectInArea, incoming.supportObjectInArea);
  merge(current.supportTimeInArea, incoming.supportTimeInArea);
  merge(current.supportLineCrossing, incoming.supportLineCrossing);
  merge(current.supportCrosslineCounting, incoming.supportCrosslineCounting);
  merge(current.supportOccupancyInArea, incoming.supportOccupancyInArea);
}

void ParamResolver::update(FeatureFlags& incoming) {
  auto& current = values_.get<FeatureFlags>();
  merge(current.isTimeInAreaEnabled, incoming.isTimeInAreaEnabled);
  merge(current.isObjectCountingEnabled, incoming.isObjectCountingEnabled);
  merge(current.isOccupancyInAreaEnabled, incoming.isOccupancyInAreaEnabled);
  merge(current.isUsingNextGenArchitecture, incoming.isUsingNextGenArchitecture);
  merge(current.isAutocalibrationEnabled, incoming.isAutocalibrationEnabled);
  merge(current.isPPEMonitoringEnabled, incoming.isPPEMonitoringEnabled);
  merge(current.isVodRegionOfInterestEnabled, incoming.isVodRegionOfInterestEnabled);
}

void ParamResolver::update(DebugOptions& incoming) {
  auto& current = values_.get<DebugOptions>();
  merge(current.logFps, incoming.logFps);
  merge(current.logModelInputImage, incoming.logModelInputImage);
  merge(current.serializeAnalyzedMessages, incoming.serializeAnalyzedMessages);
}

void ParamResolver::update(DeviceInfo& incoming) {
  auto& current = values_.get<DeviceInfo>();
  merge(current.serialNumber, incoming.serialNumber);
  merge(current.totalNumberOfVideoChannels, incoming.totalNumberOfVideoChannels);
}

// Each update writes only its own struct, so the order of these calls does not affect the merging.
// The result is a copy: a callback made after the return changes values_ but not the snapshot.
// values_ is not cleared, so a second call merges on top of the first.
FullParamSnapshot ParamResolver::resolve() {
  resolveStruct<VideoCapabilities>();
  resolveStruct<RadarCapabilities>();
  resolveStruct<AnalyticsCapabilities>();
  resolveStruct<ApplicationCapabilities>();
  resolveStruct<FeatureFlags>();
  resolveStruct<DebugOptions>();
  resolveStruct<DeviceInfo>();
  return values_;
}

bool hasPtzVideoSource(const VideoCapabilities& video) {
  return anySourceUntilTrue(video, [](const VideoSourceParams& source) { return source.isPtz.get(); });
}

bool hasFisheyeVideoSource(const VideoCapabilities& video) {
  return anySourceUntilTrue(video, [](const VideoSourceParams& source) { return source.isFisheye.get(); });
}

std::string selectFusionConfigPath(
    const ParamSnapshot<VideoCapabilities, FeatureFlags, AnalyticsCapabilities>& snapshot) {
  // cnnLite must be set; when it is true, no source is looked at.
  if (snapshot.get<AnalyticsCapabilities>().cnnLite.get()) return cnnLiteFusionConfigFilePath;
  const auto& video = snapshot.get<VideoCapabilities>();
  // isCeilingMounted is read only once a fisheye source is found, so it may stay unset otherwise.
  // The two searches are separate, so different sources can satisfy them.
  if (hasFisheyeVideoSource(video) &&
      anySourceUntilTrue(video, [](const VideoSourceParams& source) { return source.isCeilingMounted.get(); })) {
    return fisheyeFusionConfigFilePath;
  }
  return defaultFusionConfigFilePath;
}

}  // namespace scw
