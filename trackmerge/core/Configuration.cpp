/*
 * Converts the settings to and from JSON and keeps them in their file. Configuration is flat while
 * the document nests two objects, "best-snapshot" and "selected-metadata", so both directions go
 * through the two half structs. Absent parts fall back to defaults one key at a time; wrong types
 * and bad syntax throw. readConfigurationFile lets those exceptions out, and loadConfiguration
 * turns them into defaults.
 */
#include "trackmerge/core/Configuration.h"

#include <syslog.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "ovk/sys/Log.h"
#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

namespace {

void logNotFound(const char* key) {
  ovk::log::write(LOG_INFO, "%s not found in configuration, using default value\n", key);
}

// A missing key, a null value or a parent that is no object keeps the
// default; any other non-boolean throws type error 302.
void readBool(const nlohmann::json& parent, const char* key, bool& field) {
  if (!parent.is_object() || !parent.contains(key) || parent.at(key).is_null()) {
    logNotFound(key);
    return;
  }
  field = parent.at(key).get<bool>();
}

// from_json is picked by the type of half, so one template serves both structs.
template <typename Half>
void readHalf(const nlohmann::json& document, const char* key, Half& half) {
  if (!document.is_object() || !document.contains(key) || document.at(key).is_null()) {
    logNotFound(key);
    return;
  }
  // A value that is present but no object also keeps the defaults, because readBool tests its
  // parent again: "best-snapshot": 5 gives enabled false and margin true.
  from_json(document.at(key), half);
}

}  // namespace

Configuration getDefaultConfiguration() { return Configuration{}; }

void to_json(nlohmann::json& json, const BestSnapshotConfiguration& half) {
  json = nlohmann::json{{"enabled", half.enabled}, {"margin", half.margin}};
}

void from_json(const nlohmann::json& json, BestSnapshotConfiguration& half) {
  readBool(json, "enabled", half.enabled);
  readBool(json, "margin", half.margin);
}

void to_json(nlohmann::json& json, const SelectedMetadataConfiguration& half) {
  json = nlohmann::json{{"bounding_boxes_enabled", half.boundingBoxesEnabled},
                        {"remove_unclassified_objects", half.removeUnclassifiedObjects}};
}

void from_json(const nlohmann::json& json, SelectedMetadataConfiguration& half) {
  readBool(json, "bounding_boxes_enabled", half.boundingBoxesEnabled);
  readBool(json, "remove_unclassified_objects", half.removeUnclassifiedObjects);
}

void to_json(nlohmann::json& json, const Configuration& configuration) {
  json = nlohmann::json{
      {"best-snapshot", BestSnapshotConfiguration{configuration.bestSnapshotEnabled, configuration.bestSnapshotMargin}},
      {"selected-metadata", SelectedMetadataConfiguration{configuration.boundingBoxesEnabled,
                                                          configuration.removeUnclassifiedObjects}}};
}

void from_json(const nlohmann::json& json, Configuration& configuration) {
  // Both halves start from their defaults, not from the values configuration holds now.
  // {"best-snapshot": {"margin": false}} thus gives false, false, true, false in field order,
  // whatever was there before.
  BestSnapshotConfiguration snapshot;
  SelectedMetadataConfiguration metadata;
  readHalf(json, "best-snapshot", snapshot);
  readHalf(json, "selected-metadata", metadata);
  configuration = Configuration{snapshot.enabled, snapshot.margin, metadata.boundingBoxesEnabled,
                                metadata.removeUnclassifiedObjects};
}

std::pair<Configuration, bool> readConfigurationFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return {getDefaultConfiguration(), false};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  // Exceptions are on and comments are not skipped, so a commented or empty file throws here. A
  // valid document that is no object, such as [], passes and yields the defaults with true.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, true, false);
  return {document.get<Configuration>(), true};
}

Configuration loadConfiguration(const std::filesystem::path& path) {
  try {
    const auto [configuration, found] = readConfigurationFile(path);
    if (found) {
      ovk::log::write(LOG_INFO, "Configuration found.\n");
      return configuration;
    }
    // Reached only when the file could not be opened; a parse or type error jumps to the catch and
    // skips the save. A failed save is logged and the defaults are still returned.
    ovk::log::write(LOG_INFO, "No configuration found, creating default.\n");
    if (!saveConfiguration(path, getDefaultConfiguration())) {
      ovk::log::write(LOG_ERR, "Failed to write default config\n");
    }
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Read config error: %s\n", error.what());
    ovk::log::write(LOG_WARNING, "Using default config.\n");
  }
  return getDefaultConfiguration();
}

bool saveConfiguration(const std::filesystem::path& path, const Configuration& configuration) {
  try {
    AtomicFileWriter writer(path.string(), 0600);
    // The conversion nests the flat fields again, so the file has the layout that from_json reads.
    writer.write(nlohmann::json(configuration).dump() + "\n");
    writer.commit();
  } catch (const std::runtime_error& error) {
    ovk::log::write(LOG_INFO, "%s\n", error.what());
    return false;
  }
  return true;
}

}  // namespace trackmerge
