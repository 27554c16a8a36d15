/*
 * Builds one JSON document from four sources and writes it to a file. A configuration or
 * calibration message reaches receive, which has the resolver ask its registered sources for
 * snapshots and join them under their names. The file sources read their file anew for each
 * document, while the calibration source returns what the last calibration message stored.
 * Unreadable input becomes an empty object, so one bad file does not keep the other sections from
 * being written.
 */
#include "app/diagnostics/IddChannelAdapter.h"

#include <exception>
#include <fstream>
#include <sstream>

#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "ovk/JsonDepth.h"
#include "ovk/sys/DevicePath.h"

namespace scw {

namespace {

// {} when the file cannot be opened, is not JSON or nests too deep to copy.
nlohmann::json readJsonFile(const std::filesystem::path& path) {
  std::ifstream in(ovk::devicePath(path.string()));
  if (!in) return nlohmann::json::object();
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file ends up in the handler too, since an empty text is not valid JSON.
  try {
    return ovk::parseJsonWithDepthLimit(text.str());
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

constexpr int calibrationKey = 20;

}  // namespace

std::unique_ptr<IddData> ScenarioIddSource::getData() const {
  const nlohmann::json config = readJsonFile(path_);
  // The type is checked first because valid JSON such as [1] has no members to look up.
  if (!config.is_object() || !config.contains("scenarios")) {
    return std::make_unique<IddScenarioData>(nlohmann::json::object());
  }
  nlohmann::json scenarios = config["scenarios"];
  for (auto& scenario : scenarios) {
    // Entries of other types stay as they are, since erasing by key throws on anything but an
    // object.
    if (scenario.is_object()) scenario.erase("name");
  }
  return std::make_unique<IddScenarioData>(std::move(scenarios));
}

std::unique_ptr<IddData> DatastoreIddSource::getData() const {
  return std::make_unique<IddDatastoreData>(readJsonFile(path_));
}

std::unique_ptr<IddData> ParamsIddSource::getData() const {
  return std::make_unique<IddParamsData>(readJsonFile(path_));
}

std::unique_ptr<IddData> CalibrationIddSource::getData() const {
  nlohmann::json value = nlohmann::json::object();
  // Until the first calibration message arrives the section is {}.
  if (data_) {
    // A map without the key leaves its member out rather than inventing a text.
    if (auto found = data_->heatmaps.find(calibrationKey); found != data_->heatmaps.end()) {
      value["heatmap"] = found->second;
    }
    if (auto found = data_->heightmaps.find(calibrationKey); found != data_->heightmaps.end()) {
      value["heightmap"] = found->second;
    }
    value["currentNbrTracks"] = data_->currentNbrTracks;
  }
  return std::make_unique<IddCalibrationData>(std::move(value));
}

std::string IddResolver::resolve() const {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [name, source] : sources_) document[name] = source->getData()->toJson();
  // Set after the loop, so a source registered as "version" would be overwritten.
  document["version"] = 2;
  // Texts that are not valid UTF-8 are replaced rather than ending the write.
  return document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

IddChannelAdapter::IddChannelAdapter(const std::string& outputPath, const std::string& configPath,
                                     const std::string& dataPath, const std::string& paramsPath)
    : MessageReceiver("idd"), outputPath_(outputPath), scenarios_(configPath), datastore_(dataPath), params_(paramsPath) {
  // The resolver keeps the addresses of these members, so a later calibration update shows in the
  // next document without registering again.
  resolver_.registerIddSource(scenarios_, "scenarios");
  resolver_.registerIddSource(datastore_, "datastore");
  resolver_.registerIddSource(params_, "params");
  resolver_.registerIddSource(calibration_, "calibration");
}

void IddChannelAdapter::receive(std::shared_ptr<Message> message) {
  if (dynamic_cast<const NewConfigurationMessage*>(message.get()) != nullptr) {
    writeDocument();
    return;
  }
  if (const auto* calibration = dynamic_cast<const SendCalibrationDataMessage*>(message.get())) {
    // Stored before the write, so the document already contains the new data.
    calibration_.updateCalibrationData(calibration->getCalibrationData());
    writeDocument();
  }
}

void IddChannelAdapter::writeDocument() const {
  std::ofstream out(ovk::devicePath(outputPath_), std::ios::out | std::ios::trunc);
  if (!out) return;
  out << resolver_.resolve() << "\n";
}

}  // namespace scw
