/*
 * Supplies capability structs from fixed defaults, the stream drawer, two JSON files and the chip
 * name. Each provide overload starts with an empty struct, sets only the fields its source knows
 * and hands it to the callback. Fields left unset matter as much as set ones, because merging then
 * keeps what another provider gave. Several providers can thus fill different parts of one struct
 * or flag.
 */
#include "app/providers/CapabilityProviders.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/constants/Constants.h"
#include "overlay/StreamDrawer.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using nlohmann::json;

// nullopt leaves alwaysOn unset, so merging keeps what a lower priority gave; false counts as set
// and overrides it.
void setFlag(FeatureFlagSetting& flag, bool isExposed, std::optional<bool> alwaysOn) {
  flag.isExposed = isExposed;
  flag.alwaysOn.value = alwaysOn;
}

// Parsed without exceptions; discarded when missing or not JSON.
json parseFile(const std::string& path) {
  std::ifstream file(ovk::devicePath(path));
  if (!file.is_open()) return json(json::value_t::discarded);
  return json::parse(file, nullptr, false);
}

// Matched by exact text, so a chip name differing in case or spacing counts as unknown.
const std::set<std::string> knownChips = {"Ambarella CV25", "Orvane Corvex-8", "Mediatek MT8139"};

}  // namespace

// cnnLite and availableClasses stay unset here, so another provider has to give them before they
// are read with get.
void DefaultProvider::provide(std::function<void(AnalyticsCapabilities&)> callback) {
  AnalyticsCapabilities analytics;
  analytics.hasReId = false;
  analytics.maxConcurrentDetectorChannels = 1;
  analytics.availableProfiles.value = {Keys::video};
  callback(analytics);
}

// canDrawInSpecifiedResolutions is left out; StreamDrawerProvider supplies it.
void DefaultProvider::provide(std::function<void(ApplicationCapabilities&)> callback) {
  ApplicationCapabilities application;
  application.isHealthMonitoringSupported = false;
  for (ParamValue<bool>* supported :
       {&application.supportPerspective, &application.supportSubclasses, &application.supportVisualConfirmationTrails,
        &application.supportObjectInArea, &application.supportTimeInArea, &application.supportLineCrossing,
        &application.supportCrosslineCounting, &application.supportOccupancyInArea}) {
    *supported = true;
  }
  callback(application);
}

// Gives exposure and alwaysOn but no flag value; FileSystemProvider supplies those.
void DefaultProvider::provide(std::function<void(FeatureFlags&)> callback) {
  FeatureFlags flags;
  setFlag(flags.isTimeInAreaEnabled, false, true);
  setFlag(flags.isObjectCountingEnabled, false, true);
  setFlag(flags.isOccupancyInAreaEnabled, false, true);
  setFlag(flags.isUsingNextGenArchitecture, false, std::nullopt);
  setFlag(flags.isAutocalibrationEnabled, false, false);
  setFlag(flags.isPPEMonitoringEnabled, false, false);
  setFlag(flags.isVodRegionOfInterestEnabled, true, false);
  callback(flags);
}

void StreamDrawerProvider::provide(std::function<void(ApplicationCapabilities&)> callback) {
  ApplicationCapabilities application;
  application.canDrawInSpecifiedResolutions = StreamDrawer::canDrawInSpecifiedResolutions();
  callback(application);
}

void FileSystemProvider::provide(std::function<void(DebugOptions&)> callback) {
  const json settings = parseFile(debugSettingsFilePath);
  if (settings.is_discarded()) {
    ovk::log::write(LOG_WARNING, "Failed to parse debug settings file with path: %s Will not use any debug options.\n",
                    debugSettingsFilePath.c_str());
    // Returning without the callback leaves the debug options as other providers set them.
    return;
  }
  DebugOptions options;
  if (settings.is_object() && settings.contains("serializeAnalyzedMessages")) {
    options.serializeAnalyzedMessages = settings.at("serializeAnalyzedMessages").get<bool>();
  }
  callback(options);
}

void FileSystemProvider::provide(std::function<void(FeatureFlags&)> callback) {
  json stored = parseFile(featureFlagsFilePath);
  if (stored.is_discarded()) {
    ovk::log::write(LOG_INFO, "No feature flags stored, using default values\n");
    // null is not an object, so each flag below counts as absent and becomes false. The callback
    // still runs, unlike for the debug options.
    stored = nullptr;
  }
  FeatureFlags flags;
  for (FeatureFlagSetting* flag :
       {&flags.isTimeInAreaEnabled, &flags.isObjectCountingEnabled, &flags.isOccupancyInAreaEnabled,
        &flags.isUsingNextGenArchitecture, &flags.isAutocalibrationEnabled, &flags.isPPEMonitoringEnabled,
        &flags.isVodRegionOfInterestEnabled}) {
    const bool present = stored.is_object() && stored.contains(flag->name);
    // The HTTP API stores this flag unchecked: a value that is not a boolean
    // must not end every later start-up.
    if (present && flag == &flags.isUsingNextGenArchitecture && !stored.at(flag->name).is_boolean()) {
      ovk::log::write(LOG_WARNING, "Feature flag %s is not a boolean, using false\n", flag->name.c_str());
      flag->value = false;
      continue;
    }
    // An absent flag is set to false, not left unset, so it overrides a value of lower priority.
    // For a stored value that is not a boolean, get<bool> throws and the callback is not reached.
    flag->value = present ? stored.at(flag->name).get<bool>() : false;
  }
  callback(flags);
}

// The chip name is read once, here, and kept in chip_ for both provide overloads.
ChipsetProvider::ChipsetProvider(const SetstoreReader& reader) : chip_(reader.readString("root.Properties.System.Soc")) {}

void ChipsetProvider::provide(std::function<void(AnalyticsCapabilities&)> callback) {
  AnalyticsCapabilities analytics;
  // An unknown chip gives a set false, which overrides a true from a lower priority.
  analytics.hasReId = knownChips.count(chip_) > 0;
  callback(analytics);
}

void ChipsetProvider::provide(std::function<void(FeatureFlags&)> callback) {
  FeatureFlags flags;
  flags.isPPEMonitoringEnabled.isExposed = knownChips.count(chip_) > 0;
  // This is an exclusion, while the line above asks for a known chip: an unknown chip gets the PPE
  // flag hidden and this one exposed, and the two chips named here get the reverse.
  flags.isVodRegionOfInterestEnabled.isExposed = chip_ != "Ambarella CV25" && chip_ != "Mediatek MT8139";
  callback(flags);
}

}  // namespace scw
