// The diagnostics document "idd_data.json": the stored scenarios without
// their names, the client data store, the last parameter dump and the
// calibration data, rewritten whenever a new configuration or calibration
// data arrives on the bus.
//
//   IddResolver resolver;
//   resolver.registerIddSource(paramsSource, "params");
//   std::string document = resolver.resolve();  // {"params": ..., "version": 2}
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bus/MessageReceiver.h"
#include "app/messages/CalibrationData.h"

namespace scw {

// One snapshot of a source's data.
class IddData {
 public:
  explicit IddData(nlohmann::json value) : value_(std::move(value)) {}
  virtual ~IddData() = default;
  virtual nlohmann::json toJson() const { return value_; }

 private:
  const nlohmann::json value_;
};

class IddScenarioData : public IddData {
  using IddData::IddData;
};
class IddDatastoreData : public IddData {
  using IddData::IddData;
};
class IddParamsData : public IddData {
  using IddData::IddData;
};
class IddCalibrationData : public IddData {
  using IddData::IddData;
};

class IddSource {
 public:
  virtual ~IddSource() = default;
  // A fresh snapshot; file sources read their file every time.
  virtual std::unique_ptr<IddData> getData() const = 0;
};

// The stored configuration's "scenarios", each without its "name".
class ScenarioIddSource : public IddSource {
 public:
  explicit ScenarioIddSource(const std::string& configPath) : path_(configPath) {}
  std::unique_ptr<IddData> getData() const override;

 private:
  const std::filesystem::path path_;
};

// The whole data file.
class DatastoreIddSource : public IddSource {
 public:
  explicit DatastoreIddSource(const std::string& dataPath) : path_(dataPath) {}
  std::unique_ptr<IddData> getData() const override;

 private:
  const std::filesystem::path path_;
};

// The whole parameter dump.
class ParamsIddSource : public IddSource {
 public:
  explicit ParamsIddSource(const std::string& paramsPath) : path_(paramsPath) {}
  std::unique_ptr<IddData> getData() const override;

 private:
  const std::filesystem::path path_;
};

// The maps under key 20 and the track count of the last calibration data.
class CalibrationIddSource : public IddSource {
 public:
  std::unique_ptr<IddData> getData() const override;
  void updateCalibrationData(const CalibrationData& data) { data_ = data; }

 private:
  std::optional<CalibrationData> data_;
};

// Joins the registered sources, by name, into the document.
class IddResolver {
 public:
  // A second registration under a name replaces the first. The source must
  // outlive the resolver.
  void registerIddSource(const IddSource& source, const std::string& name) { sources_[name] = &source; }
  // Each source under its name plus "version": 2, indented by 4.
  std::string resolve() const;

 private:
  std::map<std::string, const IddSource*> sources_;
};

// Receiver "idd": rewrites the document on NewConfigurationMessage and
// SendCalibrationDataMessage.
class IddChannelAdapter : public MessageReceiver {
 public:
  // System paths; they are moved under DEVICE_ROOT where opened.
  IddChannelAdapter(const std::string& outputPath, const std::string& configPath, const std::string& dataPath,
                    const std::string& paramsPath);
  void receive(std::shared_ptr<Message> message) override;

 private:
  void writeDocument() const;

  const std::string outputPath_;
  IddResolver resolver_;
  ScenarioIddSource scenarios_;
  DatastoreIddSource datastore_;
  ParamsIddSource params_;
  CalibrationIddSource calibration_;
};

}  // namespace scw
