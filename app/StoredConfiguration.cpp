#include "app/StoredConfiguration.h"

#include <sys/stat.h>

#include <memory>

#include "api/status/CGI_Exception.h"
#include "app/bus/Channel.h"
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

// Only a file that is not there is absent: one that exists but cannot be
// read must end the start-up, not be replaced by the default.
bool isAbsent(const std::string& path) {
  struct stat status;
  return ::stat(ovk::devicePath(path).c_str(), &status) != 0 && errno == ENOENT;
}

ConfigParseResult parseText(const ConfigParser& parser, const std::string& text) {
  const Json::Ptr document = Json::decode(text.c_str());
  return parser.parse(document.get());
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
  if (isAbsent(configFilePath)) ovk::FileSys::writeToFile(configFilePath, chooseDefaultConfiguration(snapshot));

  std::string text = ovk::FileSys::readFromFile(configFilePath).value();
  ConfigParseResult first = parseText(parser, text);
  if (!first.validation.hasErrors() &&
      first.validation.hasWarning(Config::Parser::ValidationWarning::UnsupportedOverlayResolution)) {
    ovk::log::write(LOG_WARNING, "Config contains unsupported resolution, stream drawing disabled\n");
    first.configuration.removeStreamDrawings();
  }

  CompositeUpgrader upgrader;
  upgrader.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
  upgrader.addUpgrader(std::make_unique<ScenarioRotationUpgrader>());
  const VideoCapabilities& video = snapshot.get<VideoCapabilities>();
  if (hasFisheyeVideoSource(video)) {
    const bool timeInArea = snapshot.get<ApplicationCapabilities>().supportTimeInArea.get() &&
                            snapshot.get<FeatureFlags>().isTimeInAreaEnabled.isEnabled();
    upgrader.addUpgrader(std::make_unique<NoFisheyeToFisheyeUpgrader>(timeInArea));
  }
  upgrader.upgrade(text, first.configuration);
  ovk::FileSys::writeToFile(configFilePath, text);

  if (ovk::FileSys::doesFileExist(dataFilePath)) {
    if (std::optional<std::string> data = ovk::FileSys::readFromFile(dataFilePath)) {
      upgrader.upgrade(*data, first.configuration);
      ovk::FileSys::writeToFile(dataFilePath, *data);
    }
  }

  const ConfigParseResult second = parseText(parser, text);
  Channel::sendMessage(std::make_shared<NewConfigurationMessage>(second.configuration));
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
  Channel::sendMessage(std::make_shared<NewMetadataOverlayOptionsMessage>(options));
}

}  // namespace scw
