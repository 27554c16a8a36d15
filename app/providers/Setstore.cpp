/*
 * Reads device parameters as text, derives counts, rotations, resolutions and ratios from them,
 * and hands the results to the capability structs. SetstoreReaderOvsys does the raw reads,
 * SetstoreDeviceInfo interprets the texts, and SetstoreProvider copies its records into the
 * structs. A failed read becomes an empty text, and each caller decides whether that means false,
 * a default, a warning or an exception. Video sources take the lower indexes and a fused radar the
 * last one; the ids handed out are the index plus one.
 */
#include "app/providers/Setstore.h"

#include <stdexcept>
#include <string>

#include "ovk/String.h"
#include "ovk/sys/Log.h"
#include "platform/ovparameter/ovparameter.h"

namespace scw {
namespace {

// imageSource(2, ".Name") gives "root.ImageSource.I2.Name".
std::string imageSource(int source, const char* suffix) {
  return "root.ImageSource.I" + std::to_string(source) + suffix;
}

const char* const radarVideoFusionParameter = "root.Properties.Radar.VideoFusion";
const char* const sourceCountParameter = "root.ImageSource.NbrOfSources";
const char* const tiltParameter = "root.ImageSource.I0.CameraTiltOrientation";

}  // namespace

namespace {

// std::stoi of a parameter's text; a failure names the parameter, not "stoi".
int toInt(const std::string& name, const std::string& text) {
  try {
    // std::stoi stops at the first character that is not a digit, so "90deg" passes as 90; only a
    // text that does not begin with a number is refused.
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(name + " is not a number: \"" + text + "\"");
  } catch (const std::out_of_range&) {
    throw std::out_of_range(name + " is out of range: \"" + text + "\"");
  }
}

}  // namespace

// An unreadable parameter arrives here as an empty text and therefore throws; use it only for
// parameters that must exist.
int SetstoreReader::readInt(const std::string& name) const { return toInt(name, readString(name)); }

// An unreadable parameter counts as false, so it cannot be told apart from "no".
bool SetstoreReader::readBool(const std::string& name) const { return readString(name) == "yes"; }

std::string SetstoreReader::readProductId() const { return readString("root.Brand.ProdNbr"); }

SetstoreReaderOvsys::SetstoreReaderOvsys(const std::string& applicationName)
    : handle_(ov_parameter_new(applicationName.c_str(), nullptr)) {}

SetstoreReaderOvsys::~SetstoreReaderOvsys() { ov_parameter_free(handle_); }

// Reads a parameter only to see which error comes back. Errors other than "unavailable" show that
// the service answered, so they count as up.
bool SetstoreReaderOvsys::isServiceUp() const {
  gchar* value = nullptr;
  GError* error = nullptr;
  ov_parameter_get(handle_, "root.Brand.ProdNbr", &value, &error);
  const bool down = error != nullptr && error->domain == OV_PARAMETER_ERROR &&
                    error->code == OV_PARAMETER_ERROR_UNAVAILABLE;
  g_clear_error(&error);
  g_free(value);
  return !down;
}

std::string SetstoreReaderOvsys::readString(const std::string& name) const {
  gchar* value = nullptr;
  GError* error = nullptr;
  ov_parameter_get(handle_, name.c_str(), &value, &error);
  // The error is dropped without a log line; callers that want one go through readWithWarning.
  // Both the error and the value are freed before returning.
  if (error != nullptr) {
    g_error_free(error);
    g_free(value);
    return "";
  }
  // The text has to be copied before g_free releases the buffer it comes from.
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

std::string SetstoreDeviceInfo::readWithWarning(const std::string& name) const {
  std::string text = reader_.readString(name);
  if (text.empty()) ovk::log::write(LOG_WARNING, "Cannot read %s from setstore.\n", name.c_str());
  return text;
}

std::string SetstoreDeviceInfo::getSourceName(int source) const { return readWithWarning(imageSource(source, ".Name")); }

// With automatic rotation on, the angle comes from the separate AutoRotation parameter. Either
// read throws when the chosen parameter is missing or not a number.
int SetstoreDeviceInfo::getRotation(int source) const {
  if (reader_.readBool(imageSource(source, ".AutoRotationEnabled"))) {
    return reader_.readInt(imageSource(source, ".AutoRotation"));
  }
  return reader_.readInt(imageSource(source, ".Rotation"));
}

std::string SetstoreDeviceInfo::getProductId() const { return readWithWarning("root.Brand.ProdNbr"); }

std::string SetstoreDeviceInfo::getSerialNumber() const {
  return readWithWarning("root.Properties.System.SerialNumber");
}

// Counts video and radar sources together. Unless MultiConfiguration is "yes" the answer is 1 and
// the count parameter is not read at all.
unsigned SetstoreDeviceInfo::getTotalSourceCount() const {
  if (!reader_.readBool("root.Properties.EmbeddedDevelopment.RuleEngine.MultiConfiguration")) return 1;
  // A count below 1 would wrap around and send the source walk past the end.
  const std::string text = reader_.readString(sourceCountParameter);
  int count = 0;
  try {
    // std::logic_error is the base of both exceptions std::stoi throws, so text without a number
    // and a number too large end in the same message.
    count = std::stoi(text);
  } catch (const std::logic_error&) {
    throw std::runtime_error(std::string(sourceCountParameter) + " is not a number: \"" + text + "\"");
  }
  if (count < 1) {
    throw std::runtime_error(std::string(sourceCountParameter) + " must be at least 1, not " + std::to_string(count));
  }
  return static_cast<unsigned>(count);
}

// A fused radar occupies one of the counted sources: a total of 3 with fusion leaves 2 video
// sources, at indexes 0 and 1.
unsigned SetstoreDeviceInfo::getVideoSourceCount() const {
  const unsigned total = getTotalSourceCount();
  return reader_.readBool(radarVideoFusionParameter) ? total - 1 : total;
}

int SetstoreDeviceInfo::getRadarSourceCount() const { return reader_.readBool(radarVideoFusionParameter) ? 1 : 0; }

// True only for a camera that reports PTZ and none of the three other properties; a property that
// cannot be read counts as absent.
bool SetstoreDeviceInfo::isPtz() const {
  const bool ptz = reader_.readBool("root.Properties.PTZ.PTZ");
  const bool digitalPtz = reader_.readBool("root.Properties.PTZ.DigitalPTZ");
  const bool driverManagement = reader_.readBool("root.Properties.PTZ.DriverManagement");
  const bool remoteControl = reader_.readBool("root.Properties.RemoteCameraControl.NETCMD");
  return ptz && !digitalPtz && !driverManagement && !remoteControl;
}

bool SetstoreDeviceInfo::isCeilingMounted() const { return reader_.readString(tiltParameter) == "-90"; }

std::string SetstoreDeviceInfo::getSystemOnChip() const { return reader_.readString("root.Properties.System.Soc"); }

// "16:9" gives 16 / 9, about 1.78. A missing text or one without a colon gives 1.0, while a part
// that is not a number throws.
float SetstoreDeviceInfo::getSensorAspectRatio(int source) const {
  const std::string name = imageSource(source, ".Sensor.AspectRatio");
  // A plain read comes first because a missing ratio is normal and should not log a warning.
  if (reader_.readString(name).empty()) return 1.0f;
  const std::string text = readWithWarning(name);
  const auto colon = text.find(':');
  if (colon == std::string::npos) return 1.0f;
  const int width = toInt(name, text.substr(0, colon));
  const int height = toInt(name, text.substr(colon + 1));
  // A ratio over zero describes no sensor; treat it like a missing ratio.
  if (height == 0) return 1.0f;
  return static_cast<float>(width) / static_cast<float>(height);
}

// "1920x1080,1280x720" gives two entries, in the order of the text.
std::vector<ovk::Resolution> SetstoreDeviceInfo::getResolutions(int source) const {
  std::string text;
  // With a single source the indexed parameter is preferred and the one without an index is the
  // fallback; the first is tested silently so that only a failure of both is logged.
  if (getTotalSourceCount() < 2) {
    const std::string perSource = "root.Properties.Image.I0.Resolution";
    text = !reader_.readString(perSource).empty() ? readWithWarning(perSource)
                                                   : readWithWarning("root.Properties.Image.Resolution");
  } else {
    text = readWithWarning("root.Properties.Image.I" + std::to_string(source) + ".Resolution");
  }

  std::vector<ovk::Resolution> resolutions;
  for (const std::string& piece : ovk::String::split(text, ',')) {
    const std::vector<std::string> parts = ovk::String::split(piece, 'x');
    try {
      // Thrown to share the handler below with numbers std::stoi refuses.
      if (parts.size() < 2) throw std::invalid_argument("resolution");
      resolutions.push_back({std::stoi(parts[0]), std::stoi(parts[1])});
    } catch (const std::logic_error&) {
      ovk::log::write(LOG_WARNING, "Unable to parse resolutions from Setstore: %s\n\n", text.c_str());
      // Parsing stops at the first bad piece; resolutions before it are kept, those after it are
      // dropped.
      break;
    }
  }
  return resolutions;
}

// Walks the indexes below the radar's. The PTZ state and the ceiling mounting are read without the
// index, so each source gets the same values.
std::vector<SetstoreDeviceInfo::VideoSource> SetstoreDeviceInfo::getVideoSources() const {
  std::vector<VideoSource> sources;
  for (unsigned i = 0; i < getVideoSourceCount(); ++i) {
    const int index = static_cast<int>(i);
    VideoSource source;
    source.index = index;
    source.name = getSourceName(index);
    source.isPtz = isPtz();
    source.rotation = getRotation(index);
    source.resolutions = getResolutions(index);
    source.sensorAspectRatio = getSensorAspectRatio(index);
    source.isCeilingMounted = reader_.readString(tiltParameter) == "-90";
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<SetstoreDeviceInfo::RadarSource> SetstoreDeviceInfo::getRadarSources() const {
  std::vector<RadarSource> sources;
  // Runs at most once, starting just past the last video source: with 3 sources and fusion, the
  // radar has index 2. Without fusion the bounds are equal and the list stays empty.
  for (unsigned a = getVideoSourceCount(); a < getVideoSourceCount() + (reader_.readBool(radarVideoFusionParameter) ? 1u : 0u);
       ++a) {
    const int index = static_cast<int>(a);
    sources.push_back({index, getSourceName(index)});
  }
  return sources;
}

// The reader is kept by reference and must outlive the provider.
SetstoreProvider::SetstoreProvider(const SetstoreReader& reader)
    : deviceInfo_(std::make_unique<SetstoreDeviceInfo>(reader)) {}

void SetstoreProvider::provide(std::function<void(VideoCapabilities&)> callback) {
  VideoCapabilities video;
  for (const auto& record : deviceInfo_->getVideoSources()) {
    VideoSourceParams source;
    source.id = record.index + 1;
    source.index = record.index;
    source.name = record.name;
    source.resolutions = record.resolutions;
    source.rotation = record.rotation;
    source.sensorAspectRatio = record.sensorAspectRatio;
    source.isPtz = record.isPtz;
    // Setstore is not asked about these two; false is a base value that the product files can
    // override.
    source.isFisheye = false;
    source.isPanoramic = false;
    source.isCeilingMounted = record.isCeilingMounted;
    // The key equals the id, index plus one, so the first source is stored under 1.
    video.sources[record.index + 1] = source;
  }
  callback(video);
}

void SetstoreProvider::provide(std::function<void(RadarCapabilities&)> callback) {
  RadarCapabilities radar;
  for (const auto& record : deviceInfo_->getRadarSources()) {
    RadarSourceParams source;
    source.radarId = record.index + 1;
    source.name = record.name;
    // Radar ids continue the video numbering: index 2 becomes id 3.
    radar.sources[record.index + 1] = source;
  }
  callback(radar);
}

void SetstoreProvider::provide(std::function<void(DeviceInfo&)> callback) {
  DeviceInfo info;
  info.serialNumber = deviceInfo_->getSerialNumber();
  // Leaves out a fused radar, so this can be one less than the device's source count.
  info.totalNumberOfVideoChannels = static_cast<int>(deviceInfo_->getVideoSourceCount());
  callback(info);
}

}  // namespace scw
