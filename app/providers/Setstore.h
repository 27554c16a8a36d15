// The device parameter service as scenewatch reads it: a reader of named
// texts, the device information derived from them, and the provider that
// fills the video, radar and device-information capabilities.
//
//   SetstoreReaderOvsys reader("scenewatch");
//   SetstoreProvider device(reader);   // a provider of three structs
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/params/Capabilities.h"
#include "ovk/Resolution.h"

struct _OVParameter;

namespace scw {

class SetstoreReader {
 public:
  virtual ~SetstoreReader() = default;
  // The empty text when the parameter cannot be read.
  virtual std::string readString(const std::string& name) const = 0;
  // std::stoi of the text: throws, naming the parameter, when it holds no
  // number (std::invalid_argument) or too large a one (std::out_of_range).
  virtual int readInt(const std::string& name) const;
  // True exactly for "yes".
  virtual bool readBool(const std::string& name) const;

  std::string readProductId() const;
};

class SetstoreReaderOvsys : public SetstoreReader {
 public:
  explicit SetstoreReaderOvsys(const std::string& applicationName);
  ~SetstoreReaderOvsys() override;
  SetstoreReaderOvsys(const SetstoreReaderOvsys&) = delete;
  SetstoreReaderOvsys& operator=(const SetstoreReaderOvsys&) = delete;

  std::string readString(const std::string& name) const override;
  // False while the parameter service does not answer at all (a camera that
  // starts it after scenewatch); a missing parameter does not count.
  bool isServiceUp() const;

 private:
  _OVParameter* handle_;
};

class SetstoreDeviceInfo {
 public:
  struct VideoSource {
    int index;
    std::string name;
    bool isPtz;
    int rotation;
    std::vector<ovk::Resolution> resolutions;
    float sensorAspectRatio;
    bool isCeilingMounted;
  };
  struct RadarSource {
    int index;
    std::string name;
  };

  explicit SetstoreDeviceInfo(const SetstoreReader& reader) : reader_(reader) {}

  std::string getSourceName(int source) const;
  int getRotation(int source) const;
  std::string getProductId() const;
  std::string getSerialNumber() const;
  unsigned getTotalSourceCount() const;
  unsigned getVideoSourceCount() const;
  int getRadarSourceCount() const;
  bool isPtz() const;
  bool isCeilingMounted() const;
  std::string getSystemOnChip() const;
  float getSensorAspectRatio(int source) const;
  std::vector<ovk::Resolution> getResolutions(int source) const;
  std::vector<VideoSource> getVideoSources() const;
  std::vector<RadarSource> getRadarSources() const;

 private:
  // readString, with a warning when the text is empty.
  std::string readWithWarning(const std::string& name) const;

  const SetstoreReader& reader_;
};

class SetstoreProvider : public ParamProvider<RadarCapabilities>,
                         public ParamProvider<VideoCapabilities>,
                         public ParamProvider<DeviceInfo> {
 public:
  explicit SetstoreProvider(const SetstoreReader& reader);

  void provide(std::function<void(RadarCapabilities&)> callback) override;
  void provide(std::function<void(VideoCapabilities&)> callback) override;
  void provide(std::function<void(DeviceInfo&)> callback) override;

 private:
  std::unique_ptr<SetstoreDeviceInfo> deviceInfo_;
};

}  // namespace scw
