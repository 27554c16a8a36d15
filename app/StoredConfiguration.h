// Start-up of the stored scenario configuration and of the metadata-overlay
// options: create from the product's default when absent, upgrade, parse
// and post on the bus.
#pragma once

#include <functional>
#include <string>

#include "app/params/Capabilities.h"
#include "config/ConfigParser.h"
#include "config/MetadataOverlayOptions.h"

namespace scw {

using StoredConfigurationSnapshot = ParamSnapshot<VideoCapabilities, RadarCapabilities, ApplicationCapabilities,
                                                  FeatureFlags, DeviceInfo>;

// The default configuration text for the product's kind.
std::string chooseDefaultConfiguration(const StoredConfigurationSnapshot& snapshot);

// Writes the default when no configuration is stored, upgrades the stored
// configuration and data file, parses and posts a NewConfigurationMessage.
// A configuration the upgraders fail on is moved aside to "config.json.corrupt"
// and replaced by the default; a data file they fail on is left as it is.
// The one-time scenario rotation runs once, for a data file without the
// rotation marker (an older version's); without a data file one holding
// only the marker is written, since the stored configuration is current.
// Throws std::bad_optional_access when a file that must be read cannot be.
void postStoredConfiguration(const StoredConfigurationSnapshot& snapshot, const ConfigParser& parser);

// Replaces how the upgraded configuration and data file are written (the
// writer returns false for a failed write); null restores ovk::FileSys.
void setStoredFileWriterForTest(std::function<bool(const std::string& path, const std::string& content)> writer);

// Removes what writes cut short (the process ended between writing a new
// content beside a stored file and putting it in place) left beside the
// files the program writes whole: the configuration, the data, the overlay
// options, the feature flags, the parameter dump, the counts files, the
// broker's alarm record, the counting scenarios' setups and the fusion
// configuration at `fusionConfigPath`. Logs what it removed in one
// line. The files themselves stay as last written whole.
void removeCutShortWrites(const std::string& fusionConfigPath);

// Writes the default options file and returns the default options.
MetadataOverlayOptions createDefaultMetadataOverlayOptions();

// Reads the stored options (replacing a missing or corrupt file with the
// defaults) and posts a NewMetadataOverlayOptionsMessage.
void postMetadataOverlayOptions();

}  // namespace scw
