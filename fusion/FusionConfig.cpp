/*
 * Turns a JSON document into a FusionConfig, one nested config per section. The path overload
 * loads the file and hands the root node to the node overload, which passes each named section to
 * the parse method of its own struct. Those methods share the small readers in the anonymous
 * namespace, which narrow numbers to 32-bit integers and floats and build maps and sets keyed by
 * class or other names. An exception thrown while a section is parsed ends the whole parse, so a
 * caller gets a complete config or none.
 */
#include "fusion/FusionConfig.h"

#include <cstdint>
#include <exception>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Integers are kept in 32 bits, durations included.
int readInt(const JsonNode& node, const char* key) { return static_cast<std::int32_t>(node.at(key).asInteger()); }

// Goes through readInt, so the longest duration is 2147483647 ms, a little under 25 days.
std::chrono::milliseconds readMilliseconds(const JsonNode& node, const char* key) {
  return std::chrono::milliseconds(readInt(node, key));
}

// Narrowing rounds to the nearest float: 0.7 is kept as about 0.69999999, so comparing the result
// with a double literal for equality can fail.
float readFloat(const JsonNode& node, const char* key) { return static_cast<float>(node.at(key).asReal()); }

std::map<std::string, float> readFloatMap(const JsonNode& node) {
  std::map<std::string, float> values;
  for (const auto& [name, value] : node.asRealMap()) values[name] = static_cast<float>(value);
  return values;
}

std::map<std::string, int> readIntMap(const JsonNode& node) {
  std::map<std::string, int> values;
  for (const auto& [name, value] : node.asIntegerMap()) values[name] = static_cast<std::int32_t>(value);
  return values;
}

// Repeated names collapse into one entry and the order of the array is lost; an empty array gives
// an empty set.
std::set<std::string> readClassSet(const JsonNode& node) {
  std::set<std::string> classes;
  for (const JsonNode& entry : node.asArray()) classes.insert(entry.asString());
  return classes;
}

// Flattens an array of objects into a map from className to precision.
std::map<std::string, float> readClassPrecisions(const JsonNode& node) {
  std::map<std::string, float> precisions;
  for (const JsonNode& entry : node.asArray()) {
    const std::string className = entry.at("className").asString();
    // Assignment through the index lets a later entry replace an earlier one: "car" with 0.5 and
    // then "car" with 0.7 leaves a single entry of 0.7.
    precisions[className] = static_cast<float>(entry.at("precision").asReal());
  }
  return precisions;
}

}  // namespace

FusionConfig::ClassificationAnalyzerConfig FusionConfig::ClassificationAnalyzerConfig::parse(const JsonNode& node) {
  ClassificationAnalyzerConfig config;
  // The threshold method of the HTTP API stores a null list as sent: no entries.
  const JsonNode thresholds = node.at("classScorePrecisionThresholds");
  if (!thresholds.isNull()) config.classScorePrecisionThresholds = readClassPrecisions(thresholds);
  return config;
}

FusionConfig::TrackOverlapFilterConfig FusionConfig::TrackOverlapFilterConfig::parse(const JsonNode& node) {
  TrackOverlapFilterConfig config;
  config.minimumNumberOfOverlaps = readInt(node, "minimumNumberOfOverlaps");
  config.ioa = readFloat(node, "ioa");
  config.largeObjectSizeThreshold = readFloat(node, "largeObjectSizeThreshold");
  config.largeObjectSizeScoreThreshold = readFloat(node, "largeObjectSizeScoreThreshold");
  config.timeoutInMs = readMilliseconds(node, "timeoutInMs");
  config.filteredClasses = readClassSet(node.at("filteredClasses"));
  return config;
}

FusionConfig::TrackKinetOverlapAnalyzerConfig FusionConfig::TrackKinetOverlapAnalyzerConfig::parse(
    const JsonNode& node) {
  TrackKinetOverlapAnalyzerConfig config;
  config.requireTrackConfidence = node.at("requireTrackConfidence").asBool();
  config.iou = readFloatMap(node.at("iou"));
  config.minNbrOverlaps = readInt(node, "minNbrOverlaps");
  // Kept as a plain integer count of milliseconds, while memoryInMs below becomes a chrono
  // duration, so the two need a conversion before they are mixed.
  config.overlapMemoryInMs = readInt(node, "overlapMemoryInMs");
  config.syncPolicy = node.at("syncPolicy").asString();
  config.longLivedTrackThreshold = readInt(node, "longLivedTrackThreshold");
  config.longLivedTrackHistory = readInt(node, "longLivedTrackHistory");
  config.memoryInMs = readMilliseconds(node, "memoryInMs");
  config.minUniqueTrackBoxes = readInt(node, "minUniqueTrackBoxes");
  config.minUniqueTrackBoxIou = readFloat(node, "minUniqueTrackBoxIou");
  return config;
}

FusionConfig::TrackVelocityEstimatorConfig FusionConfig::TrackVelocityEstimatorConfig::parse(const JsonNode& node) {
  TrackVelocityEstimatorConfig config;
  config.requireTrackConfidence = node.at("requireTrackConfidence").asBool();
  // A map of sizes by name here; the travel distance analyzer reads a single integer under the
  // same key.
  config.trailSize = readIntMap(node.at("trailSize"));
  config.intervalScaleInStandardDeviations = readFloat(node, "intervalScaleInStandardDeviations");
  config.memoryInMs = readMilliseconds(node, "memoryInMs");
  return config;
}

FusionConfig::TrackTravelDistanceAnalyzerConfig FusionConfig::TrackTravelDistanceAnalyzerConfig::parse(
    const JsonNode& node) {
  TrackTravelDistanceAnalyzerConfig config;
  config.requireTrackConfidence = node.at("requireTrackConfidence").asBool();
  config.trailSize = readInt(node, "trailSize");
  config.minDistance = readFloatMap(node.at("minDistance"));
  // Optional key: when it is absent the member stays as the default-constructed config left it.
  // blockedClasses below works the same way.
  if (node.has("minDistanceMotion")) config.minDistanceMotion = readFloatMap(node.at("minDistanceMotion"));
  config.minDistanceScale = readFloatMap(node.at("minDistanceScale"));
  config.aspectRatioTolerance = readFloat(node, "aspectRatioTolerance");
  config.memoryInMs = readMilliseconds(node, "memoryInMs");
  if (node.has("blockedClasses")) config.blockedClasses = readClassSet(node.at("blockedClasses"));
  return config;
}

FusionConfig::TrackerConfig FusionConfig::TrackerConfig::parse(const JsonNode& node) {
  TrackerConfig config;
  // Same array format as in the classification analyzer, but without the null check, so a null
  // node goes straight to asArray.
  config.classScorePrecisionThresholds = readClassPrecisions(node.at("classScorePrecisionThresholds"));
  return config;
}

FusionConfig FusionConfig::parse(const JsonNode& node) {
  try {
    FusionConfig config;
    config.classificationAnalyzer = ClassificationAnalyzerConfig::parse(node.at("classificationAnalyzer"));
    config.trackOverlapFilter = TrackOverlapFilterConfig::parse(node.at("trackOverlapFilter"));
    config.trackKinetOverlapAnalyzer = TrackKinetOverlapAnalyzerConfig::parse(node.at("trackKinetOverlapAnalyzer"));
    const JsonNode travelDistance = node.at("trackTravelDistanceAnalyzer");
    config.trackTravelDistanceAnalyzer = TrackTravelDistanceAnalyzerConfig::parse(travelDistance);
    // The optional second overlap analyzer sits inside the travel distance section of the JSON,
    // yet is stored at the top level of the config. It is therefore read here and not in
    // TrackTravelDistanceAnalyzerConfig::parse, and it takes the same keys as the primary one.
    if (travelDistance.has("trackKinetOverlapAnalyzer")) {
      config.secondaryTrackKinetOverlapAnalyzer =
          TrackKinetOverlapAnalyzerConfig::parse(travelDistance.at("trackKinetOverlapAnalyzer"));
    }
    config.trackVelocityEstimator = TrackVelocityEstimatorConfig::parse(node.at("trackVelocityEstimator"));
    config.tracker = TrackerConfig::parse(node.at("tracker"));
    return config;
  } catch (const std::exception& error) {
    // The message has to be logged here, because the exception thrown next carries neither the
    // original type nor its text.
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    throw std::exception();
  }
}

// The file is loaded before the other overload enters its try block, so an exception from fromFile
// reaches the caller unchanged and without the log line above.
FusionConfig FusionConfig::parse(const std::string& path) { return parse(JsonNode::fromFile(path)); }

}  // namespace scw
