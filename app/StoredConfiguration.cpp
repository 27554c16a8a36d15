#include "app/StoredConfiguration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "api/handlers/MessagePoster.h"
#include "api/status/CGI_Exception.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "config/ConfigUpgrader.h"
#include "config/ConfigurationMessages.h"
#include "config/DefaultConfig.h"
#include "ovk/FileSys.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

std::function<bool(const std::string&, const std::string&)> storedFileWriter;

bool writeStored(const std::string& path, const std::string& content) {
  if (storedFileWriter) return storedFileWriter(path, content);
  return ovk::FileSys::writeToFile(path, content);
}

// Only a file that is not there is absent: one that exists but cannot be
// read must end the start-up, not be replaced by the default.
bool isAbsent(const std::string& path) {
  struct stat status;
  return ::stat(ovk::devicePath(path).c_str(), &status) != 0 && errno == ENOENT;
}

ConfigParseResult parseText(const ConfigParser& parser, const std::string& text,
                            Config::Parser::Findings findings = Config::Parser::Findings::Logged) {
  const Json::Ptr document = Json::decode(text.c_str());
  return parser.parse(document.get(), findings);
}

std::unique_ptr<CompositeUpgrader> buildUpgrader(const StoredConfigurationSnapshot& snapshot, bool rotationDue) {
  auto upgrader = std::make_unique<CompositeUpgrader>();
  upgrader->addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
  upgrader->addUpgrader(std::make_unique<ScenarioRotationUpgrader>(rotationDue));
  if (hasFisheyeVideoSource(snapshot.get<VideoCapabilities>())) {
    const bool timeInArea = snapshot.get<ApplicationCapabilities>().supportTimeInArea.get() &&
                            snapshot.get<FeatureFlags>().isTimeInAreaEnabled.isEnabled();
    upgrader->addUpgrader(std::make_unique<NoFisheyeToFisheyeUpgrader>(timeInArea));
  }
  return upgrader;
}

constexpr unsigned long kKeptBackups = 3;

// The numbers of the configuration's backups on disk ("config.json.corrupt.N").
std::set<unsigned long> backupNumbers(const std::string& prefix) {
  const std::filesystem::path path(ovk::devicePath(prefix));
  const std::string name = path.filename().string();
  std::set<unsigned long> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string file = entry.path().filename().string();
    if (file.size() <= name.size() || file.compare(0, name.size(), name) != 0) continue;
    const std::string suffix = file.substr(name.size());
    if (suffix.size() > 9 || suffix.find_first_not_of("0123456789") != std::string::npos) continue;
    numbers.insert(std::stoul(suffix));
  }
  return numbers;
}

// A stored configuration the upgraders cannot handle would end every later
// start-up: keep it aside for inspection and start from the default. Each
// failure gets a backup of its own; the last three are kept. When it cannot
// be moved aside it stays, unchanged, and is not written (false).
bool replaceUnusableConfiguration(const StoredConfigurationSnapshot& snapshot, const char* reason, std::string& text) {
  const std::string prefix = configFilePath + ".corrupt.";
  const std::set<unsigned long> earlier = backupNumbers(prefix);
  const unsigned long number = earlier.empty() ? 1 : *earlier.rbegin() + 1;
  const std::string backup = prefix + std::to_string(number);
  if (std::rename(ovk::devicePath(configFilePath).c_str(), ovk::devicePath(backup).c_str()) != 0) {
    ovk::log::write(LOG_ERR, "Could not upgrade the stored configuration (%s) nor move it to %s: %s\n", reason,
                    backup.c_str(), std::strerror(errno));
    return false;
  }
  ovk::log::write(LOG_ERR, "Could not upgrade the stored configuration (%s), moved it to %s and stored the default\n",
                  reason, backup.c_str());
  for (unsigned long old : earlier) {
    if (old + kKeptBackups <= number) std::remove(ovk::devicePath(prefix + std::to_string(old)).c_str());
  }
  text = chooseDefaultConfiguration(snapshot);
  return true;
}

}  // namespace

std::string chooseDefaultConfiguration(const StoredConfigurationSnapshot& snapshot) {
  if (hasFisheyeVideoSource(snapshot.get<VideoCapabilities>())) return DefaultConfig::createFisheye();
  if (!snapshot.get<RadarCapabilities>().sources.empty()) return DefaultConfig::createRadar();
  const DeviceInfo& device = snapshot.get<DeviceInfo>();
  if (device.totalNumberOfVideoChannels.get() == 2) return DefaultConfig::createTwoChannel();
  if (device.totalNumberOfVideoChannels.get() == 4) return DefaultConfig::createFourChannel();
  if (device.serialNumber.equals("KT4410") || device.serialNumber.equals("RM2290-HV")) {
    return DefaultConfig::createMissingHardhat();
  }
  return DefaultConfig::create();
}

void postStoredConfiguration(const StoredConfigurationSnapshot& snapshot, const ConfigParser& parser) {
  const bool configurationAbsent = isAbsent(configFilePath);
  if (configurationAbsent) ovk::FileSys::writeToFile(configFilePath, chooseDefaultConfiguration(snapshot));
  // Without a data file no rotation is due, now or later: what is stored is
  // recorded as current before a later data file could say otherwise.
  const bool dataAbsent = isAbsent(dataFilePath);

  std::string text = ovk::FileSys::readFromFile(configFilePath).value();
  const ConfigParseResult first = parseText(parser, text);
  bool dropStreamDrawings =
      !first.validation.hasErrors() &&
      first.validation.hasWarning(Config::Parser::ValidationWarning::UnsupportedOverlayResolution);
  if (dropStreamDrawings) {
    ovk::log::write(LOG_WARNING, "Config contains unsupported resolution, stream drawing disabled\n");
  }
  // Stored before the API refused such vertices: it runs as stored.
  if (!first.validation.hasErrors() &&
      first.validation.hasWarning(Config::Parser::ValidationWarning::VertexOutsideScene)) {
    ovk::log::write(LOG_WARNING, "Config has a vertex outside the scene, kept as stored: %s\n",
                    first.validation.outsideVertex.c_str());
  }

  // The data file is upgraded in memory first: the one-time scenario rotation
  // depends on its marker, and a data file that cannot be upgraded must not
  // let the rotation run without a place to record it.
  std::optional<std::string> data;
  std::string markedData;
  bool rotationDue = false;
  if (ovk::FileSys::doesFileExist(dataFilePath)) data = ovk::FileSys::readFromFile(dataFilePath);
  if (data) {
    try {
      UpgradedData upgraded = upgradeData(*buildUpgrader(snapshot, false), *data, first.configuration);
      rotationDue = upgraded.rotationDue;
      *data = std::move(upgraded.text);
      markedData = std::move(upgraded.marked);
    } catch (const std::exception& e) {
      ovk::log::write(LOG_WARNING, "Could not upgrade the stored data, left it unchanged: %s\n", e.what());
      data.reset();
      rotationDue = false;
    }
  }

  const std::string stored = text;
  bool writeConfiguration = true;
  bool putAside = false;
  try {
    std::unique_ptr<CompositeUpgrader> upgrader = buildUpgrader(snapshot, rotationDue);
    // A pass must not turn a configuration that parses into one that does
    // not (a vertex turned into an infinity is stored as null). A skipped
    // rotation is given up, not left due: a due rotation would turn the
    // next configuration a client stores, which is in today's coordinates.
    if (!first.validation.hasError(Config::Parser::ValidationError::ParsingFailed)) {
      upgrader->setParseBackCheck([&parser](const std::string& upgraded) {
        return !parseText(parser, upgraded, Config::Parser::Findings::Quiet)
                    .validation.hasError(Config::Parser::ValidationError::ParsingFailed);
      });
    }
    upgrader->upgrade(text, first.configuration);
    if (!upgrader->skippedPasses().empty()) {
      ovk::log::write(LOG_ERR, "An upgrade of the stored configuration would not parse back; that pass was skipped\n");
    }
  } catch (const std::exception& e) {
    rotationDue = false;
    dropStreamDrawings = false;
    text = stored;
    writeConfiguration = replaceUnusableConfiguration(snapshot, e.what(), text);
    putAside = true;
  }

  const bool configurationWritten = writeConfiguration && writeStored(configFilePath, text);
  // The marker goes in only after the turned configuration is stored, and a
  // marker that cannot be stored takes the turn back: the rotation is then
  // neither lost nor done twice.
  if (data) {
    const bool marking = rotationDue && configurationWritten;
    const bool dataWritten = writeStored(dataFilePath, marking ? markedData : *data);
    if (marking && !dataWritten) {
      ovk::log::write(LOG_WARNING, "Could not mark the scenario rotation as done, restoring the configuration\n");
      writeStored(configFilePath, stored);
    }
  } else if (dataAbsent) {
    writeStored(dataFilePath, ScenarioRotationUpgrader::markRotationDone("{}"));
  }

  // The stored document's finding was said by the first parse; an upgrade
  // that changed it says the new one.
  ConfigParseResult second = parseText(parser, text, Config::Parser::Findings::Quiet);
  if (second.validation.hasErrors() && second.validation.message != first.validation.message) {
    ovk::log::write(LOG_WARNING, "%s\n", second.validation.message.c_str());
  }
  // What does not run is not answered by "getConfiguration" either.
  const bool runs = runsAsStored(second);
  if (!runs) second.configuration = Configuration();
  if (dropStreamDrawings) second.configuration.removeStreamDrawings();
  // The counting files of other scenarios go only where the stored
  // configuration runs as it was, breaks no rule and none is kept aside:
  // they are then what a removal could not delete, and a scenario added back
  // must not read them. Otherwise they may belong to a configuration that a
  // client may put back, that is gone or that does not run, and stay. It goes as a client's write does, ahead of the scenes,
  // which may already fill the queue.
  const bool asStored = runs && !putAside && !configurationAbsent && !second.validation.hasErrors() &&
                        backupNumbers(configFilePath + ".corrupt.").empty();
  const auto others =
      asStored ? NewConfigurationMessage::OthersCountingFiles::Remove : NewConfigurationMessage::OthersCountingFiles::Keep;
  defaultPoster()(std::make_shared<NewConfigurationMessage>(second.configuration, others), {});
}

void removeCutShortWrites(const std::string& fusionConfigPath) {
  std::map<std::string, std::set<std::string>> writtenWhole;  // directory to file names
  for (const std::string* path : {&configFilePath, &dataFilePath, &metadataOverlayOptionsFilePath,
                                  &featureFlagsFilePath, &paramsFilePath, &fusionConfigPath,
                                  &brokerAlarmsFilePath, &scenarioSetupsFilePath, &scenarioSetupsCopyFilePath}) {
    writtenWhole[ovk::FileSys::getDirName(*path)].insert(std::filesystem::path(*path).filename().string());
  }
  std::vector<std::string> removed;
  for (const auto& [directory, names] : writtenWhole) {
    for (std::string& path : ovk::FileSys::removeStaged(
             directory, [&names = names](const std::string& name) { return names.count(name) > 0; })) {
      removed.push_back(std::move(path));
    }
  }
  const std::string counts = std::filesystem::path(crosslineCountingAccumulationPrefix).filename().string();
  const std::string countsSuffix = ".json";
  for (std::string& path : ovk::FileSys::removeStaged(accumulatedCountsPath, [&](const std::string& name) {
         return name.size() > counts.size() + countsSuffix.size() &&
                name.compare(0, counts.size(), counts) == 0 &&
                name.compare(name.size() - countsSuffix.size(), countsSuffix.size(), countsSuffix) == 0;
       })) {
    removed.push_back(std::move(path));
  }
  if (removed.empty()) return;
  std::sort(removed.begin(), removed.end());
  std::string list;
  for (const std::string& path : removed) list += (list.empty() ? "" : ", ") + path;
  ovk::log::write(LOG_INFO, "Removed what writes cut short left staged: %s\n", list.c_str());
}

void setStoredFileWriterForTest(std::function<bool(const std::string& path, const std::string& content)> writer) {
  storedFileWriter = std::move(writer);
}

MetadataOverlayOptions createDefaultMetadataOverlayOptions() {
  Json::Ptr document = Json::createObject("Could not create the metadata overlay options");
  Json::Ptr trail = Json::createObject("Could not create the metadata overlay options");
  Json::insertInObject(trail, Json::Ptr(json_false(), &Json::decref), Keys::isActive,
                       "Could not create the metadata overlay options");
  Json::Ptr boundingBox = Json::createObject("Could not create the metadata overlay options");
  Json::insertInObject(boundingBox, Json::Ptr(json_true(), &Json::decref), Keys::isActive,
                       "Could not create the metadata overlay options");
  Json::insertInObject(document, std::move(trail), Keys::trail, "Could not create the metadata overlay options");
  Json::insertInObject(document, std::move(boundingBox), Keys::boundingBox,
                       "Could not create the metadata overlay options");
  ovk::FileSys::writeToFile(metadataOverlayOptionsFilePath, Json::dumpToString(document));
  return MetadataOverlayOptions{false, true};
}

void postMetadataOverlayOptions() {
  MetadataOverlayOptions options;
  if (std::optional<std::string> text = ovk::FileSys::readFromFile(metadataOverlayOptionsFilePath)) {
    try {
      options = MetadataOverlayOptionsParser::parse(*text);
    } catch (const CGI_Exception& e) {
      ovk::log::write(LOG_WARNING,
                      "Metadata overlay options file is corrupt, creating a new file with default settings. Error: %s\n",
                      e.what());
      options = createDefaultMetadataOverlayOptions();
    }
  } else {
    options = createDefaultMetadataOverlayOptions();
  }
  defaultPoster()(std::make_shared<NewMetadataOverlayOptionsMessage>(options), {});
}

}  // namespace scw
