/*
 * Turns a snapshot of resolved parameters into one JSON object with a section per capability
 * struct, and writes it out as text. The put helpers store one value under its own name, the
 * section builders choose which members appear, and paramsToJson joins the sections. A value that
 * is unset when it reaches put becomes the text N/A instead of an error.
 */
#include "app/params/ParamDump.h"

#include "app/params/ParamResolver.h"
#include "ovk/FileSys.h"

namespace scw::Debug {
namespace {

using nlohmann::json;

const char* const notAvailable = "N/A";

// Unnamed values share this one fallback key, so a second one in the same object overwrites the
// first.
std::string keyOf(const std::string& name) { return name.empty() ? "unknownParameterName" : name; }

template <typename T>
void put(json& object, const ParamValue<T>& value) {
  if (!value.isSet()) {
    object[keyOf(value.name)] = notAvailable;
  } else if constexpr (std::is_same_v<T, float>) {
    // JSON floats are stored as double, so the widened digits show: 16.0f / 9.0f is written as
    // 1.7777777910232544.
    object[keyOf(value.name)] = static_cast<double>(*value.value);
  } else {
    object[keyOf(value.name)] = *value.value;
  }
}

// The value decides whether anything is shown: alwaysOn true without a value still gives N/A,
// while alwaysOn true with value false gives true.
void put(json& object, const FeatureFlagSetting& flag) {
  if (!flag.value.isSet()) {
    object[keyOf(flag.name)] = notAvailable;
  } else {
    object[keyOf(flag.name)] = flag.alwaysOn.value.value_or(false) || *flag.value.value;
  }
}

json analyticsToJson(const AnalyticsCapabilities& analytics) {
  json out = json::object();
  const auto& classes = analytics.availableClasses;
  // An empty set is written as null, not as N/A like the values below.
  out[classes.name.empty() ? "unknownSetName" : classes.name] =
      classes.value.empty() ? json(nullptr) : json(classes.value);
  put(out, analytics.cnnLite);
  put(out, analytics.subclassesAvailable);
  put(out, analytics.maxConcurrentDetectorChannels);
  put(out, analytics.hasReId);
  return out;
}

json applicationToJson(const ApplicationCapabilities& application) {
  json out = json::object();
  for (const ParamValue<bool>* value :
       {&application.canDrawInSpecifiedResolutions, &application.supportPerspective, &application.supportSubclasses,
        &application.supportVisualConfirmationTrails, &application.supportObjectInArea, &application.supportTimeInArea,
        &application.supportLineCrossing, &application.supportCrosslineCounting, &application.supportOccupancyInArea}) {
    put(out, *value);
  }
  return out;
}

json flagsToJson(const FeatureFlags& flags) {
  json out = json::object();
  for (const FeatureFlagSetting* flag :
       {&flags.isTimeInAreaEnabled, &flags.isObjectCountingEnabled, &flags.isOccupancyInAreaEnabled,
        &flags.isUsingNextGenArchitecture, &flags.isAutocalibrationEnabled, &flags.isPPEMonitoringEnabled,
        &flags.isVodRegionOfInterestEnabled}) {
    put(out, *flag);
  }
  return out;
}

json radarToJson(const RadarCapabilities& radar) {
  // Starts as an array, so a product without radar shows [] and not null.
  json sources = json::array();
  for (const auto& [number, source] : radar.sources) {
    (void)number;
    json entry = json::object();
    put(entry, source.radarId);
    put(entry, source.name);
    sources.push_back(entry);
  }
  return {{"sources", sources}, {"isRadarProduct", !radar.sources.empty()}};
}

json videoToJson(const VideoCapabilities& video) {
  // The first push_back turns this null into an array; without sources the null stays in the
  // document.
  json sources = nullptr;
  for (const auto& [number, source] : video.sources) {
    (void)number;
    json entry = json::object();
    if (source.resolutions.empty()) {
      entry["resolutions"] = nullptr;
    } else {
      json resolutions = json::array();
      for (const auto& resolution : source.resolutions) {
        resolutions.push_back(std::to_string(resolution.width) + "x" + std::to_string(resolution.height));
      }
      entry["resolutions"] = resolutions;
    }
    put(entry, source.id);
    put(entry, source.index);
    put(entry, source.name);
    put(entry, source.rotation);
    put(entry, source.sensorAspectRatio);
    put(entry, source.isPtz);
    put(entry, source.isFisheye);
    put(entry, source.isPanoramic);
    sources.push_back(entry);
  }
  json out = json::object();
  out["sources"] = sources;
  out["isMultiSourceProduct"] = video.sources.size() > 1;
  // put writes an unset isPtz as N/A, but this search throws on it unless a source with a lower
  // key is already true.
  out["isPtzProduct"] = hasPtzVideoSource(video);
  out["isFisheyeProduct"] = hasFisheyeVideoSource(video);
  return out;
}

}  // namespace

json paramsToJson(const DumpedSnapshot& snapshot) {
  json document = json::object();
  document["analytics"] = analyticsToJson(snapshot.get<AnalyticsCapabilities>());
  document["application"] = applicationToJson(snapshot.get<ApplicationCapabilities>());
  document["flags"] = flagsToJson(snapshot.get<FeatureFlags>());
  document["radar"] = radarToJson(snapshot.get<RadarCapabilities>());
  document["video"] = videoToJson(snapshot.get<VideoCapabilities>());
  json debug = json::object();
  put(debug, snapshot.get<DebugOptions>().logFps);
  put(debug, snapshot.get<DebugOptions>().logModelInputImage);
  document["debug"] = debug;
  return document;
}

void writeParamsToFile(const DumpedSnapshot& snapshot, const std::string& path) {
  // The whole text is built before writeToFile is called, so an exception from paramsToJson or
  // dump leaves an existing file as it was.
  ovk::FileSys::writeToFile(path, paramsToJson(snapshot).dump(4));
}

}  // namespace scw::Debug
