// The words and values the scenario engine shares: class names and the
// classes that carry a time-in-area condition, the condition word, the
// direction and threshold words, the scenario kind word, the detection
// modes, the device types and the rotations.
//
//   ScenarioConstants::individualConditionClasses.count(ScenarioConstants::human) gives 1
//
// Namespace-scope constants have internal linkage: each including source
// file holds its own copy, built before main.
#pragma once

#include <set>
#include <string>

namespace scw::ScenarioConstants {

// Class names.
const std::string human = "human";
const std::string vehicle = "vehicle";
const std::string missingHardhat = "missing_hardhat";
const std::string unknown = "unknown";
// The classes an individual time-in-area condition can name.
const std::set<std::string> individualConditionClasses = {human, vehicle, missingHardhat};

const std::string individualTimeInArea = "individualTimeInArea";

// Crossing directions of fences and counting lines.
const std::string leftToRight = "leftToRight";
const std::string rightToLeft = "rightToLeft";
const std::set<std::string> fenceDirections = {leftToRight, rightToLeft};
const std::set<std::string> countingDirections = {leftToRight, rightToLeft};

const std::string moreThan = "moreThan";

// Scenario kind.
const std::string motion = "motion";

// Detection modes.
const std::string automatic = "automatic";
const std::string minimizeFalseAlarms = "minimizeFalseAlarms";
const std::string maximizeDetections = "maximizeDetections";
const std::set<std::string> detectionModes = {automatic, minimizeFalseAlarms, maximizeDetections};

// Device types.
const std::string camera = "camera";
const std::string radar = "radar";

const std::set<int> rotations = {0, 90, 180, 270};

}  // namespace scw::ScenarioConstants
