// Class names and words of the classification vocabulary, with the classes
// the radar-video fusion knows and the group each class counts as when
// tracks of different sources are matched.
//
//   classificationClassGroups.at(Classification::car) gives "vehicle"
//
// Namespace-scope constants have internal linkage: each including source
// file holds its own copy, built before main.
#pragma once

#include <map>
#include <set>
#include <string>

namespace scw {

namespace Classification {
const std::string area = "area";
const std::string road = "road";
const std::string automatic = "automatic";
const std::string minimizeFalseAlarms = "minimizeFalseAlarms";
const std::string maximizeDetections = "maximizeDetections";
const std::string human = "human";
const std::string humanHead = "human_head";
const std::string humanFace = "human_face";
const std::string hatOther = "hat_other";
const std::string missingHardhat = "missing_hardhat";
const std::string vehicle = "vehicle";
const std::string car = "car";
const std::string truck = "truck";
const std::string bus = "bus";
const std::string motorcycleBicycle = "motorcycle_bicycle";
const std::string vehicleOther = "vehicle_other";
const std::string bike = "bike";
const std::string licensePlate = "license_plate";
const std::string animal = "animal";
const std::string unknown = "unknown";
}  // namespace Classification

const std::set<std::string> classificationKnownClasses = {
    Classification::animal,       Classification::bike,    Classification::bus,
    Classification::car,          Classification::human,   Classification::motorcycleBicycle,
    Classification::truck,        Classification::unknown, Classification::vehicle,
    Classification::vehicleOther,
};

const std::map<std::string, std::string> classificationClassGroups = {
    {Classification::animal, Classification::animal},
    {Classification::bus, Classification::vehicle},
    {Classification::car, Classification::vehicle},
    {Classification::hatOther, Classification::missingHardhat},
    {Classification::human, Classification::human},
    {Classification::humanFace, Classification::human},
    {Classification::humanHead, Classification::missingHardhat},
    {Classification::licensePlate, Classification::licensePlate},
    {Classification::missingHardhat, Classification::missingHardhat},
    {Classification::motorcycleBicycle, Classification::vehicle},
    {Classification::truck, Classification::vehicle},
    {Classification::unknown, Classification::unknown},
    {Classification::vehicle, Classification::vehicle},
    {Classification::vehicleOther, Classification::vehicle},
};

}  // namespace scw
