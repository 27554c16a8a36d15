// The words and values the scenario engine shares: class names and the
// classes that carry a time-in-area condition, the condition word, the
// direction and threshold words, the scenario kind word, the detection
// modes, the device types and the rotations.
//
//   ScenarioConstants::individualConditionClasses.count(ScenarioConstants::human) gives 1
//
// The words are copies of the program's shared vocabulary (ClassNames,
// Keys); only those without a place there are spelled out here.
#pragma once

#include <set>
#include <string>

#include "app/constants/Constants.h"

namespace scw::ScenarioConstants {

// Class names.
const std::string human = ClassNames::human;
const std::string vehicle = ClassNames::vehicle;
const std::string missingHardhat = ClassNames::missingHardhat;
const std::string unknown = ClassNames::unknown;
// The classes an individual time-in-area condition can name.
const std::set<std::string> individualConditionClasses = {human, vehicle, missingHardhat};

const std::string individualTimeInArea = Keys::individualTimeInArea;

// Crossing directions of fences and counting lines.
const std::string leftToRight = Keys::leftToRight;
const std::string rightToLeft = Keys::rightToLeft;
const std::set<std::string> fenceDirections = {leftToRight, rightToLeft};
const std::set<std::string> countingDirections = {leftToRight, rightToLeft};

// The occupancy threshold word of the document.
const std::string moreThan = "moreThan";

// Scenario kind.
const std::string motion = Keys::motion;

// Detection modes.
const std::string automatic = Keys::automatic;
const std::string minimizeFalseAlarms = Keys::minimizeFalseAlarms;
const std::string maximizeDetections = Keys::maximizeDetections;
const std::set<std::string> detectionModes = {automatic, minimizeFalseAlarms, maximizeDetections};

// Device types.
const std::string camera = Keys::camera;
const std::string radar = Keys::radar;

const std::set<int> rotations = {0, 90, 180, 270};

}  // namespace scw::ScenarioConstants
