#include "fusion/FusionConfig.h"

#include <exception>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const analyzerSections[] = {"classificationAnalyzer", "trackOverlapFilter", "trackKinetOverlapAnalyzer",
                                        "trackTravelDistanceAnalyzer", "trackVelocityEstimator"};

std::map<std::string, float> parseThresholds(const JsonNode& node) {
  std::map<std::string, float> thresholds;
  for (const JsonNode& entry : node.asArray()) {
    const std::string className = entry.at("className").asString();
    thresholds[className] = static_cast<float>(entry.at("precision").asReal());
  }
  return thresholds;
}

}  // namespace

FusionConfig FusionConfig::parse(const JsonNode& node) {
  try {
    FusionConfig config;
    for (const char* section : analyzerSections) node.at(section);
    config.tracker.classScorePrecisionThresholds =
        parseThresholds(node.at("tracker").at("classScorePrecisionThresholds"));
    return config;
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    throw std::exception();
  }
}

PrecisionRecallCurveMap createPrecisionRecallCurveMap(ovk::VOD::DetectorInformation& information) {
  PrecisionRecallCurveMap curves;
  for (const auto& [className, calibrations] : information.getCalibrationsContainer()) {
    auto& curve = curves[className];
    for (const auto& calibration : calibrations) curve[calibration.recall] = calibration.precision;
  }
  return curves;
}

}  // namespace scw
