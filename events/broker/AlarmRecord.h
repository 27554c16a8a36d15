// The alarm states that consumers of the broker may still hold, as kept in
// the package's local data across runs:
//   {"alarms": [{"topic": "com.orvane.scw.object_in_area", "device": 0, "scenario": 1}]}
// one entry per topic, device (the camera's number minus 1) and scenario.
//
//   if (auto read = scw::parseAlarmRecord(text)) for (const scw::RecordedAlarm& alarm : read->alarms) ...
//   ovk::FileSys::writeToFile(path, scw::formatAlarmRecord(alarms));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace scw {

struct RecordedAlarm {
  std::string topic;
  unsigned device = 0;
  int scenario = 0;

  bool operator<(const RecordedAlarm& other) const {
    return std::tie(topic, device, scenario) < std::tie(other.topic, other.device, other.scenario);
  }
  bool operator==(const RecordedAlarm& other) const {
    return std::tie(topic, device, scenario) == std::tie(other.topic, other.device, other.scenario);
  }
};

struct AlarmRecordText {
  std::vector<RecordedAlarm> alarms;  // in document order
  size_t badEntries = 0;              // entries that name no alarm
};

// No value when the text is not a JSON object with an "alarms" array. An
// entry names an alarm when its "topic" is a non-empty string, its
// "device" an integer 0 to 255 and its "scenario" one 0 to 2147483647.
std::optional<AlarmRecordText> parseAlarmRecord(const std::string& text);

// The document parseAlarmRecord reads back.
std::string formatAlarmRecord(const std::vector<RecordedAlarm>& alarms);

}  // namespace scw
