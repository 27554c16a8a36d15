/*
 * Finds the configuration files a product has in the manifest, parses them once when the provider
 * is built, and serves each capability struct from the parsed copies. Analytics, application and
 * video values are read file by file into separate contributions that a ParamResolver merges;
 * feature flags are written straight into one struct instead. A missing section or member leaves
 * its value unset. A value of the wrong JSON type throws out of the provide call.
 */
#include "app/providers/ProductProvider.h"

#include <fstream>
#include <map>
#include <stdexcept>

#include "app/params/ParamResolver.h"
#include "ovk/sys/DevicePath.h"

namespace scw {
namespace {

using nlohmann::json;

// A list as the product files write it: an array, an object's member values,
// a single string, or null for none.
std::vector<json> listOf(const json& value) {
  // Null gives an empty list, so callers can loop over the result without a check of their own.
  if (value.is_null()) return {};
  if (value.is_array()) return value.get<std::vector<json>>();
  if (value.is_object()) {
    std::vector<json> members;
    for (const auto& member : value) members.push_back(member);
    return members;
  }
  return {value};
}

// The member of a section when the section is an object holding it.
const json* member(const json& config, const char* section, const char* name) {
  const auto found = config.find(section);
  if (found == config.end() || !found->is_object()) return nullptr;
  const auto inner = found->find(name);
  return inner == found->end() ? nullptr : &*inner;
}

const json* section(const json& config, const char* name) {
  const auto found = config.find(name);
  return found != config.end() && found->is_object() ? &*found : nullptr;
}

// Merges per-file contributions with the resolver's rules.
template <typename T, typename Fill>
T mergeConfigs(const std::vector<json>& configs, Fill fill) {
  // Each file fills a fresh contribution, so a value the file does not mention stays unset when it
  // reaches the merger. Files are fed in manifest order.
  ParamResolver merger;
  for (const auto& config : configs) {
    T contribution;
    fill(config, contribution);
    merger.update(contribution);
  }
  return merger.resolve().get<T>();
}

}  // namespace

void readFromJson(ParamValue<bool>& value, const nlohmann::json& object) {
  if (!object.is_object()) return;
  const auto found = object.find(value.name);
  if (found != object.end()) value = found->get<bool>();
}

ProductManifest::ProductManifest(const std::filesystem::path& manifestPath) {
  std::ifstream file(ovk::devicePath(manifestPath.string()));
  // Parsing without exceptions turns both an unopened and a malformed file into a discarded value,
  // so the check below can report either with the manifest's path.
  manifest_ = json::parse(file, nullptr, false);
  if (!file.is_open() || manifest_.is_discarded()) {
    throw std::runtime_error("Error parsing file product manifest file, path: " + manifestPath.string());
  }
  // Configuration file names in the manifest are relative to the manifest's own directory.
  directory_ = manifestPath.parent_path().string();
}

// A manifest in /a/b that lists "x.json" for the product leads to /a/b/x.json, mapped through
// devicePath. The entry may also be a single string or an object of names, since listOf flattens
// them all.
std::vector<json> ProductManifest::getProductConfigs(const std::string& productId) const {
  if (!manifest_.is_object()) return {};
  const auto found = manifest_.find(productId);
  if (found == manifest_.end()) return {};
  std::vector<json> configs;
  for (const json& element : listOf(*found)) {
    std::ifstream file(ovk::devicePath(directory_ + "/" + element.get<std::string>()));
    // Here parse throws, unlike for the manifest: a listed file that is missing reads as empty
    // input, which is not valid JSON either.
    configs.push_back(json::parse(file));
  }
  return configs;
}

// The manifest object is temporary; only the parsed configurations outlive the constructor, and
// later changes to the files go unnoticed.
ProductProvider::ProductProvider(const std::filesystem::path& manifestPath, const std::string& productId)
    : productConfigs_(std::make_unique<std::vector<json>>(ProductManifest(manifestPath).getProductConfigs(productId))) {}

void ProductProvider::provide(std::function<void(AnalyticsCapabilities&)> callback) {
  auto analytics = mergeConfigs<AnalyticsCapabilities>(*productConfigs_, [](const json& config, AnalyticsCapabilities& a) {
    if (const json* channels = member(config, "analytics", "maxConcurrentDetectorChannels")) {
      a.maxConcurrentDetectorChannels = channels->get<int>();
    }
    if (const json* analyticsSection = section(config, "analytics")) {
      readFromJson(a.subclassesAvailable, *analyticsSection);
      readFromJson(a.hasReId, *analyticsSection);
    }
    if (const json* profiles = member(config, "analytics", "availableProfiles")) {
      // Profiles may be written as one string or as a list.
      for (const json& profile : listOf(*profiles)) a.availableProfiles.value.insert(profile.get<std::string>());
    }
  });
  callback(analytics);
}

void ProductProvider::provide(std::function<void(ApplicationCapabilities&)> callback) {
  auto application =
      mergeConfigs<ApplicationCapabilities>(*productConfigs_, [](const json& config, ApplicationCapabilities& a) {
        const json* applicationSection = section(config, "application");
        // A file without an application section still takes part in the merge, but with nothing
        // set.
        if (applicationSection == nullptr) return;
        for (ParamValue<bool>* value : {&a.supportPerspective, &a.supportSubclasses, &a.supportVisualConfirmationTrails,
                                        &a.isHealthMonitoringSupported, &a.supportTimeInArea,
                                        &a.supportCrosslineCounting, &a.supportOccupancyInArea}) {
          readFromJson(*value, *applicationSection);
        }
      });
  callback(application);
}

void ProductProvider::provide(std::function<void(VideoCapabilities&)> callback) {
  auto video = mergeConfigs<VideoCapabilities>(*productConfigs_, [](const json& config, VideoCapabilities& v) {
    const json* sources = member(config, "video", "sources");
    if (sources == nullptr) return;
    // Member names in text order ("10" before "2"); the working entry carries
    // over from one member to the next.
    const auto byName = sources->get<std::map<std::string, json>>();
    // Declared outside the loop on purpose: if "1" sets isFisheye and "2" sets nothing, entry 2
    // gets the value of "1" as well. Moving it inside would end that inheritance.
    VideoSourceParams working;
    for (const auto& [name, value] : byName) {
      readFromJson(working.isFisheye, value);
      readFromJson(working.isPanoramic, value);
      // Member names must start with a number, or std::stoi throws. SetstoreProvider numbers its
      // sources from 1, so "1" is the key of its index 0.
      const int key = std::stoi(name);
      VideoSourceParams& entry = v.sources[key];
      // Copied only when set, so that a source no member has described yet does not gain a value
      // here.
      if (working.isFisheye.isSet()) entry.isFisheye = working.isFisheye;
      if (working.isPanoramic.isSet()) entry.isPanoramic = working.isPanoramic;
    }
  });
  callback(video);
}

// All files write into the same struct, so a later file replaces just the members it names: if the
// first sets isExposed and the second only alwaysOn, both remain.
void ProductProvider::provide(std::function<void(FeatureFlags&)> callback) {
  FeatureFlags flags;
  for (const json& config : *productConfigs_) {
    const json* flagsSection = section(config, "flags");
    if (flagsSection == nullptr) continue;
    for (FeatureFlagSetting* flag :
         {&flags.isTimeInAreaEnabled, &flags.isObjectCountingEnabled, &flags.isOccupancyInAreaEnabled,
          &flags.isUsingNextGenArchitecture, &flags.isAutocalibrationEnabled, &flags.isPPEMonitoringEnabled,
          &flags.isVodRegionOfInterestEnabled}) {
      const auto found = flagsSection->find(flag->name);
      if (found == flagsSection->end()) continue;
      readFromJson(flag->isExposed, *found);
      readFromJson(flag->alwaysOn, *found);
    }
  }
  callback(flags);
}

}  // namespace scw
