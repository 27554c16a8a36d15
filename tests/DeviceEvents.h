// The device events a program sent, read from the event service stand-in's
// record (DEVICE_ROOT/sim/events.jsonl).
//
//   for (const e2e::SentEvent& sent : e2e::sentEvents(record))
//     if (sent.event == "Device1Scenario1" && sent.value("active") == "true") ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct SentEvent {
  // The declaration's "topic2" value (such as "Device1Scenario1"), or
  // "MotionAlarm<Source>" for the motion alarm of a video source.
  std::string event;
  // The sent keys and their values: strings as they are, other values in
  // their JSON text ("true", "3").
  std::map<std::string, std::string> values;
  // The event's time stamp in microseconds since 1970, when it has one.
  std::optional<long long> unixMicroseconds;

  // The value of the key, empty when it was not sent.
  std::string value(const std::string& key) const {
    auto found = values.find(key);
    return found != values.end() ? found->second : std::string();
  }
};

// The events the producer sent, in order, each named by its declaration.
std::vector<SentEvent> sentEvents(const std::string& record,
                                  const std::string& producer = "scenewatch Producer");

}  // namespace e2e
