/*
 * Keeps the rotation, resolution and mirroring of one video channel up to date. The constructor
 * reads the starting values from the device parameters and then subscribes to configuration
 * events. An event is unpacked by onConfigurationChangedEvent and handed as plain text to
 * onConfigChange, which drops other channels and stores the new value in the same fields. Getters
 * may run at the same time as an event: the resolution is a pair and needs a mutex, while the
 * single values are atomics.
 */
#include "ovk/stream/StreamObserver.h"

#include <glib.h>

#include <climits>
#include <vector>

#include "ovk/String.h"
#include "ovk/sys/Log.h"

namespace ovk {
namespace {

// Leading decimal digits (after an optional sign); 0 without any.
int leadingInteger(const std::string& text) {
  // Parsing stops at the first character that is not a digit, so "90deg" gives 90. The 64-bit
  // result lets values outside int be clamped instead of wrapped: "3000000000" becomes INT_MAX.
  const long long value = g_ascii_strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// "1280x720" gives 1280 by 720. A lone "1280" keeps the default height of 1080 and logs a warning.
Resolution parseResolution(const std::string& text) {
  const std::vector<std::string> parts = String::split(text, 'x');
  if (parts.empty()) {
    log::write(LOG_WARNING, "Failed to parse resolution from %s\n", text.c_str());
    return {1920, 1080};
  }
  Resolution resolution{leadingInteger(parts[0]), 1080};
  if (parts.size() > 1) {
    resolution.height = leadingInteger(parts[1]);
  } else {
    log::write(LOG_WARNING, "Failed to parse resolution from %s\n", text.c_str());
  }
  return resolution;
}

// True when id names "Channel/<channel>" and not a channel whose number only
// starts with it ("Channel/10" is not channel 1).
bool namesChannel(const std::string& id, int channel) {
  const std::string wanted = "Channel/" + std::to_string(channel);
  // A rejected match does not end the search. For channel 1, "Channel/12/Channel/1" fails at the
  // first match because a digit follows, then succeeds at the second.
  for (auto at = id.find(wanted); at != std::string::npos; at = id.find(wanted, at + 1)) {
    const auto after = at + wanted.size();
    if (after == id.size() || !g_ascii_isdigit(id[after])) return true;
  }
  return false;
}

}  // namespace

VideoStreamObserver::VideoStreamObserver(int channel)
    : channel_(channel), parameters_(ov_parameter_new("video_stream_observer", nullptr)) {
  // The destructor does not run when a constructor throws, so the parameter handle must be freed
  // here.
  try {
    updateCurrentStreamState();
  } catch (...) {
    ov_parameter_free(parameters_);
    throw;
  }
  // Subscribing comes after the first read, so that read cannot overwrite a newer value from an
  // event.
  Event::SubscriptionFilter filter;
  filter.addString("tns1", "topic0", "Device");
  filter.addString("tnsorvane", "topic1", "Configuration");
  subscriptionId_ =
      subscriptions_.subscribe(filter, [this](OVEvent* event) { onConfigurationChangedEvent(event); });
}

VideoStreamObserver::~VideoStreamObserver() {
  // The callback captures this, so the subscription goes before the state it uses.
  subscriptions_.unsubscribe(subscriptionId_);
  ov_parameter_free(parameters_);
}

Resolution VideoStreamObserver::getResolution() const {
  std::lock_guard<std::mutex> lock(resolutionMutex_);
  return resolution_;
}

void VideoStreamObserver::setResolution(const Resolution& resolution) {
  std::lock_guard<std::mutex> lock(resolutionMutex_);
  resolution_ = resolution;
}

// On failure value keeps its old content; a null text counts as a successful read of "".
bool VideoStreamObserver::readParameter(const std::string& name, std::string& value) const {
  gchar* text = nullptr;
  if (!ov_parameter_get(parameters_, name.c_str(), &text, nullptr)) return false;
  value = text != nullptr ? text : "";
  g_free(text);
  return true;
}

void VideoStreamObserver::updateCurrentStreamState() {
  // Channels count from 1 but parameter groups from 0: channel 1 reads I0.
  const std::string index = std::to_string(channel_ - 1);
  std::string value;
  const bool autoRotation =
      readParameter("root.ImageSource.I" + index + ".AutoRotationEnabled", value) && value == "yes";
  const std::string rotationParameter = autoRotation ? "AutoRotation" : "Rotation";
  if (readParameter("root.ImageSource.I" + index + "." + rotationParameter, value)) {
    // Text without a number throws here and so fails the construction, whereas the event path
    // stores 0 for it.
    rotation_.store(std::stoi(value));
  } else {
    log::write(LOG_WARNING, "Failed to read stream rotation from device\n");
  }
  if (readParameter("root.Image.I" + index + ".Appearance.Resolution", value)) {
    setResolution(parseResolution(value));
  } else {
    log::write(LOG_WARNING, "Failed to read stream resolution from device\n");
  }
  if (readParameter("root.Image.I" + index + ".Appearance.MirrorEnabled", value))
    mirrored_.store(value == "yes");
}

// Takes ownership of the event and frees it along with both strings, whether or not a change was
// found.
void VideoStreamObserver::onConfigurationChangedEvent(OVEvent* event) {
  const OVEventKeyValueSet* set = ov_event_get_key_value_set(event);
  gchar* change = nullptr;
  gchar* id = nullptr;
  if (ov_event_key_value_set_get_string(set, "configuration_changes", nullptr, &change, nullptr) &&
      ov_event_key_value_set_get_string(set, "id", nullptr, &id, nullptr) && change != nullptr) {
    const std::string changeText(change);
    const std::string idText(id != nullptr ? id : "");
    // The change text has one enclosing character at each end and the id one in front, which are
    // cut off: "(Rotation=90)" becomes "Rotation=90". The size check matters because substr(1)
    // throws on an empty string.
    if (changeText.size() > 1) {
      onConfigChange(changeText.substr(1, changeText.size() - 2), idText.empty() ? idText : idText.substr(1));
    }
  }
  g_free(change);
  g_free(id);
  ov_event_free(event);
}

void VideoStreamObserver::onConfigChange(const std::string& change, const std::string& id) {
  if (!namesChannel(id, channel_)) return;
  const auto equals = change.find('=');
  // Ignores a change that lacks a key or a value, such as "=90" or "Rotation=", so the current
  // state stays.
  if (equals == std::string::npos || equals == 0 || equals + 1 == change.size()) return;
  const std::string key = change.substr(0, equals);
  const std::string value = change.substr(equals + 1);
  if (key == "Rotation" || key == "CurrentRotation") {
    rotation_.store(leadingInteger(value));
  } else if (key == "Resolution") {
    setResolution(parseResolution(value));
  } else if (key == "MirrorEnabled") {
    // Events spell a set flag "true", while the parameter read at the start spells it "yes".
    mirrored_.store(value == "true");
  }
}

std::unique_ptr<StreamObserver> StreamObserverFactory::makeStreamObserver(int channel) const {
  return std::make_unique<VideoStreamObserver>(channel);
}

}  // namespace ovk
