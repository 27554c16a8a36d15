#include "events/broker/AlarmRecord.h"

#include <climits>
#include <optional>

namespace scw {

namespace {

bool isTopic(const std::string& word) {
  if (word.empty() || word.size() > 255 || word.front() == '.' || word.back() == '.') return false;
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return word.find("..") == std::string::npos;
}

std::optional<long long> number(const std::string& word, long long most) {
  if (word.empty() || word.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

std::optional<RecordedAlarm> parseLine(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t space = line.find(' ', at);
    words.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (words.size() != 3 || !isTopic(words[0])) return std::nullopt;
  const auto device = number(words[1], 255);
  const auto scenario = number(words[2], INT_MAX);
  if (!device || !scenario) return std::nullopt;
  return RecordedAlarm{words[0], static_cast<unsigned>(*device), static_cast<int>(*scenario)};
}

}  // namespace

AlarmRecordText parseAlarmRecord(const std::string& text) {
  AlarmRecordText read;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (auto alarm = parseLine(line)) {
      read.alarms.push_back(std::move(*alarm));
    } else {
      ++read.badLines;
    }
  }
  return read;
}

std::string formatAlarmRecord(const std::vector<RecordedAlarm>& alarms) {
  std::string text;
  for (const RecordedAlarm& alarm : alarms) {
    text += alarm.topic + " " + std::to_string(alarm.device) + " " + std::to_string(alarm.scenario) + "\n";
  }
  return text;
}

}  // namespace scw
