// The daemon's four user settings, their file "/etc/trackmerge/config.json"
// and the bus message that hands a changed set to the adapters.
//
//   Configuration configuration = loadConfiguration(ovk::devicePath(kConfigurationPath));
//   saveConfiguration(path, configuration);   // false when not written
#pragma once

#include <filesystem>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "trackmerge/core/Message.h"

namespace trackmerge {

struct BestSnapshotConfiguration {
  bool enabled = false;
  bool margin = true;
};

struct SelectedMetadataConfiguration {
  bool boundingBoxesEnabled = true;
  bool removeUnclassifiedObjects = false;
};

struct Configuration {
  bool bestSnapshotEnabled = false;
  bool bestSnapshotMargin = true;
  bool boundingBoxesEnabled = true;
  bool removeUnclassifiedObjects = false;

  bool operator==(const Configuration& other) const {
    return bestSnapshotEnabled == other.bestSnapshotEnabled && bestSnapshotMargin == other.bestSnapshotMargin &&
           boundingBoxesEnabled == other.boundingBoxesEnabled &&
           removeUnclassifiedObjects == other.removeUnclassifiedObjects;
  }
  bool operator!=(const Configuration& other) const { return !(*this == other); }
};

// Where the daemon keeps its settings (unprefixed; see ovk::devicePath).
inline constexpr const char* kConfigurationPath = "/etc/trackmerge/config.json";

Configuration getDefaultConfiguration();

// Never throws: a missing or unopenable file is replaced by the defaults; an
// unreadable content gives the defaults and keeps the file.
Configuration loadConfiguration(const std::filesystem::path& path);
// Replaces the file atomically, mode 0600; false (logged) when that failed.
bool saveConfiguration(const std::filesystem::path& path, const Configuration& configuration);
// The configuration read and whether the file could be opened; throws on
// syntax and type errors.
std::pair<Configuration, bool> readConfigurationFile(const std::filesystem::path& path);

void to_json(nlohmann::json& json, const Configuration& configuration);
void from_json(const nlohmann::json& json, Configuration& configuration);
void to_json(nlohmann::json& json, const BestSnapshotConfiguration& half);
void from_json(const nlohmann::json& json, BestSnapshotConfiguration& half);
void to_json(nlohmann::json& json, const SelectedMetadataConfiguration& half);
void from_json(const nlohmann::json& json, SelectedMetadataConfiguration& half);

// One accepted change, for every channel. Only the configuration service
// posts it.
class ConfigurationMessage : public Message {
 public:
  explicit ConfigurationMessage(const Configuration& configuration) : configuration(configuration) {}
  const Configuration& getConfiguration() const { return configuration; }

 private:
  const Configuration configuration;
};

}  // namespace trackmerge
