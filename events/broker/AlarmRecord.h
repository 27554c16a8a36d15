// The alarm states that consumers of the broker may still hold, as kept in
// the package's local data across runs: one line per topic, device (the
// camera's number minus 1) and scenario, "<topic> <device> <scenario>".
//
//   scw::AlarmRecordText read = scw::parseAlarmRecord(text);
//   for (const scw::RecordedAlarm& alarm : read.alarms) ...
//   ovk::FileSys::writeToFile(path, scw::formatAlarmRecord(alarms));
#pragma once

#include <cstddef>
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
  std::vector<RecordedAlarm> alarms;  // in file order
  size_t badLines = 0;                // lines that are not an alarm
};

// A topic is a dotted name of lower-case letters, digits and underscores; a
// device 0 to 255 and a scenario 0 to 2147483647, in decimal without sign.
// Empty lines are skipped; any other line that is not an alarm is counted.
AlarmRecordText parseAlarmRecord(const std::string& text);

// The lines parseAlarmRecord reads back.
std::string formatAlarmRecord(const std::vector<RecordedAlarm>& alarms);

}  // namespace scw
