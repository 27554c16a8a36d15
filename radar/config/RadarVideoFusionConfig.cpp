/*
 * Builds a Config from a JSON document by walking it top down: the document parser hands each of
 * its three sections to a section parser, and those hand nested objects to parsers of their own.
 * Required reads share one block per parser that turns a failure into a log line and a new throw,
 * while optional reads swallow theirs. Each parser fills a local object and returns it by value,
 * so a throw never leaves the caller holding half-read values.
 */
#include "radar/config/RadarVideoFusionConfig.h"

#include <exception>

#include "app/constants/Constants.h"
#include "ovk/sys/Log.h"

namespace scw::RadarVideoFusion {

namespace {

// The required keys of one parser: the real reason is logged here, and each
// enclosing parser logs again with the text of the plain exception it got.
template <typename Read>
void required(Read read) {
  try {
    read();
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    // The new exception drops the derived type and the message, so a handler for
    // std::runtime_error further up does not match it.
    throw std::exception();
  }
}

// An optional key keeps its default when it is missing or of the wrong type.
template <typename Read>
void optional(Read read) {
  // This relies on the read throwing before it assigns: the default must already be in the field
  // when the call is made.
  try {
    read();
  } catch (const std::exception&) {
  }
}

// These helpers throw for a missing key as well as for a wrong type, so they belong inside
// required() or optional().
double real(const JsonNode& node, const char* key) { return node.at(key).asReal(); }
int integer(const JsonNode& node, const char* key) { return static_cast<int>(node.at(key).asInteger()); }
bool boolean(const JsonNode& node, const char* key) { return node.at(key).asBool(); }

}  // namespace

Config::VideoInput Config::VideoInput::parse(const JsonNode& node) {
  VideoInput video;
  required([&] {
    video.uvCorrelation = real(node, "uvCorrelation");
    video.uvVelocityStd = real(node, "uvVelocityStd");
    video.minimumPseudoRangeStd = real(node, "minimumPseudoRangeStd");
    video.maximumPseudoRangeStd = real(node, "maximumPseudoRangeStd");
    video.pseudoRangeDotStd = real(node, "pseudoRangeDotStd");
    video.minimumAngle = real(node, "minimumAngle");
    video.uvPositionStd = real(node, "uvPositionStd");
  });
  return video;
}

Config::FusionInputs Config::FusionInputs::parse(const JsonNode& node) {
  FusionInputs inputs;
  // The nested parser runs inside this block, so a missing uvCorrelation is logged there, here and
  // in the document parser: three lines.
  required([&] { inputs.video = VideoInput::parse(node.at("video")); });
  optional([&] { inputs.burntInBBoxDelay = real(node, "burntInBBoxDelay"); });
  return inputs;
}

Config::GainNegative Config::GainNegative::parse(const JsonNode& node) {
  GainNegative gain;
  required([&] {
    gain.radar = real(node, "radar");
    gain.video = real(node, "video");
  });
  return gain;
}

Config::ModuleConfig Config::ModuleConfig::parse(const JsonNode& node) {
  ModuleConfig module;
  // The first failing read ends the block, so a document with several bad keys names only the
  // first in this order.
  required([&] {
    module.gainNegative = GainNegative::parse(node.at("gainNegative"));
    module.splitGating = boolean(node, "splitGating");
    module.gatingDistance = real(node, "gatingDistance");
    module.positionGatingDistance = real(node, "positionGatingDistance");
    module.velocityGatingSimilarity = real(node, "velocityGatingSimilarity");
    module.velocityMinGatingLimit = real(node, "velocityMinGatingLimit");
    module.trackKillTime = real(node, "trackKillTime");
    module.systemTrackConfirmationLimitUpper = real(node, "systemTrackConfirmationLimitUpper");
    module.systemTrackConfirmationLimitLower = real(node, "systemTrackConfirmationLimitLower");
    module.allowRadarToMultiple = boolean(node, "allowRadarToMultiple");
    module.useJVA = boolean(node, "useJVA");
  });

  // 10 km/h.
  module.stationaryBlockingMinSpeed = 10.0 / 3.6;
  // An integer such as 4 is refused and leaves about 2.78, while 4.5 replaces it.
  optional([&] { module.stationaryBlockingMinSpeed = real(node, "stationaryBlockingMinSpeed"); });
  module.stationaryBlockingMaxUVSpeed = 0.03;
  optional([&] { module.stationaryBlockingMaxUVSpeed = real(node, "stationaryBlockingMaxUVSpeed"); });
  module.stationaryBlockingMinVideoAge = 3.0;
  optional([&] { module.stationaryBlockingMinVideoAge = real(node, "stationaryBlockingMinVideoAge"); });
  module.removeClassMismatches = false;
  optional([&] { module.removeClassMismatches = boolean(node, "removeClassMismatches"); });
  module.trackedOdMotionAnalyzerMaxHistoryLength = 20;
  optional([&] {
    module.trackedOdMotionAnalyzerMaxHistoryLength = integer(node, "trackedOdMotionAnalyzerMaxHistoryLength");
  });
  module.trackedOdMotionAnalyzerMinHistoryLength = 3;
  optional([&] {
    module.trackedOdMotionAnalyzerMinHistoryLength = integer(node, "trackedOdMotionAnalyzerMinHistoryLength");
  });
  module.trackedOdMotionAnalyzerDistanceThreshold = 0.2;
  optional([&] {
    module.trackedOdMotionAnalyzerDistanceThreshold = real(node, "trackedOdMotionAnalyzerDistanceThreshold");
  });
  module.autocalibrationVideoNearLimit = 0.2;
  optional([&] { module.autocalibrationVideoNearLimit = real(node, "autocalibrationVideoNearLimit"); });
  module.autocalibrationVideoCoastingLimit = 0.1;
  optional([&] { module.autocalibrationVideoCoastingLimit = real(node, "autocalibrationVideoCoastingLimit"); });
  module.autocalibrationEdgeLimit = 0.99;
  optional([&] { module.autocalibrationEdgeLimit = real(node, "autocalibrationEdgeLimit"); });
  module.autocalibrationAgeLimit = 1.0;
  optional([&] { module.autocalibrationAgeLimit = real(node, "autocalibrationAgeLimit"); });

  // The two aspect keys count only together.
  auto& human = module.autocalibrationAspectLimits[ClassNames::human];
  human = {0.3, 0.65};
  // Both reads finish before the pair is assigned. With a minimum of 0.2 and no maximum, the
  // second read throws and {0.3, 0.65} stays whole.
  optional([&] { human = {real(node, "autocalibrationHumanMinAspect"), real(node, "autocalibrationHumanMaxAspect")}; });
  return module;
}

Config::PriorityConfig Config::PriorityConfig::parse(const JsonNode& node) {
  PriorityConfig priority;
  required([&] {
    // The narrowing rounds, so the stored value compares equal to 0.008333f but not to the double
    // 0.008333.
    priority.kinetWidthFractionLimit = static_cast<float>(real(node, "kinetWidthFractionLimit"));
    priority.kinetHeightFractionLimit = static_cast<float>(real(node, "kinetHeightFractionLimit"));
    priority.vodWidthFractionLimit = static_cast<float>(real(node, "vodWidthFractionLimit"));
    priority.vodHeightFractionLimit = static_cast<float>(real(node, "vodHeightFractionLimit"));
    priority.longlivedLimit = real(node, "longlivedLimit");
    priority.travelledDistanceLimit = real(node, "travelledDistanceLimit");
    priority.radarFarLimitHuman = real(node, "radarFarLimitHuman");
    priority.radarFarLimitVehicle = real(node, "radarFarLimitVehicle");
    priority.nVideoFramesMissedLimitLow = integer(node, "nVideoFramesMissedLimitLow");
    priority.nVideoFramesMissedLimitHigh = integer(node, "nVideoFramesMissedLimitHigh");
  });
  optional([&] { priority.autoAnnotationEnabled = boolean(node, "autoAnnotationEnabled"); });
  return priority;
}

Config Config::parse(const JsonNode& node) {
  Config config;
  required([&] {
    config = Config{};
    // A missing section throws from at() in this block and gives one log line, whereas a bad key
    // inside a section has been logged below already.
    config.fusionInputs = FusionInputs::parse(node.at("radarVideoFusionInputs"));
    config.moduleConfig = ModuleConfig::parse(node.at("radarVideoFusionModule"));
    config.priorityConfig = PriorityConfig::parse(node.at("radarVideoFusionDetectionPriority"));
  });
  return config;
}

// Loading happens before any required() block is entered, so a load failure reaches the caller
// with its own message and no log line.
Config Config::parse(const std::string& path) { return parse(JsonNode::fromFile(path)); }

Config Config::parse_json_string(const std::string& text) { return parse(JsonNode::fromString(text)); }

}  // namespace scw::RadarVideoFusion
