// The limits a configuration must keep, shared by the validation that
// enforces them and the capabilities document that announces them.
#pragma once

#include <set>
#include <string>

namespace scw::Config::Limits {

// Every vertex of an area or line lies in [-sceneEdge, sceneEdge] on both axes.
constexpr float sceneEdge = 1.0f;

constexpr int minNameLength = 1;
constexpr int maxNameLength = 15;

constexpr int minIncludeAreaVertices = 3;
constexpr int maxIncludeAreaVertices = 20;
constexpr int maxExcludeAreas = 5;
constexpr int minExcludeAreaVertices = 3;
constexpr int maxExcludeAreaVertices = 10;
constexpr int minLineVertices = 2;
constexpr int maxLineVertices = 10;

constexpr int minSizePercentage = 3;
constexpr int maxSizePercentage = 100;
constexpr int minSizePerspective = 10;
constexpr int maxSizePerspective = 9999;
constexpr int minShortLivedTime = 1;
constexpr int maxShortLivedTime = 180;
constexpr int minSwayingDistance = 3;
constexpr int maxSwayingDistance = 20;
constexpr float minSpeed = 0.0f;
constexpr float maxSpeed = 55.6f;

constexpr int minPassthroughPeriod = 1;
constexpr int maxPassthroughPeriod = 10000;
constexpr int minLevelWithMoreThan = 0;
constexpr int minLevelWithLessThan = 1;
constexpr int maxLevel = 100;
constexpr int minTriggerDelay = 0;
constexpr int maxTriggerDelay = 7200;

constexpr int maxIndividualConditions = 2;
constexpr int minConditionTime = 1;
constexpr int maxConditionTime = 7200;

constexpr int maxPerspectives = 10;
constexpr int minBars = 2;
constexpr int maxBars = 3;
constexpr int minBarHeight = 10;
constexpr int maxBarHeight = 9999;

// Scenarios per camera are this many over the detector channels.
constexpr int scenarioBudget = 10;

// Word sets; the capabilities document lists them in this (byte) order.
const std::set<std::string> fenceAlarmDirections = {"leftToRight", "rightToLeft"};
const std::set<std::string> countingDirections = {"leftToRight", "rightToLeft"};
const std::set<std::string> alarmRates = {"automatic", "minimizeFalseAlarms", "maximizeDetections"};

// 10 / C, and 0 for a product without detector channels, which could
// otherwise divide by zero.
inline int maxScenariosPerCamera(int channels) {
  return channels == 0 ? 0 : scenarioBudget / channels;
}

}  // namespace scw::Config::Limits
