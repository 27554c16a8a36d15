/*
 * Turns a list of recorded alarms into a compact JSON document and back, using jansson. The parser
 * walks the array in order, keeps the valid entries and counts the others, so one bad entry does
 * not lose the rest. Both directions hold their root values in a Document, whose deleter drops one
 * reference.
 */
#include "events/broker/AlarmRecord.h"

#include <jansson.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace scw {

namespace {

using Document = std::unique_ptr<json_t, void (*)(json_t*)>;

void release(json_t* value) {
  json_decref(value);
}

// Only a true result makes out usable, as it is also set when out of range. With most at 255, 256
// and -1 are refused, and so is the real 1.0.
bool integerIn(const json_t* value, json_int_t most, json_int_t& out) {
  if (!json_is_integer(value)) return false;
  out = json_integer_value(value);
  return out >= 0 && out <= most;
}

}  // namespace

std::optional<AlarmRecordText> parseAlarmRecord(const std::string& text) {
  // A repeated key fails the whole load; the null that results then counts as no object below.
  const Document document(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, nullptr), release);
  const json_t* alarms = json_is_object(document.get()) ? json_object_get(document.get(), "alarms") : nullptr;
  if (!json_is_array(alarms)) return std::nullopt;
  AlarmRecordText read;
  size_t index = 0;
  const json_t* entry = nullptr;
  json_array_foreach(alarms, index, entry) {
    const json_t* topic = json_object_get(entry, "topic");
    json_int_t device = 0;
    json_int_t scenario = 0;
    if (!json_is_object(entry) || !json_is_string(topic) || json_string_length(topic) == 0 ||
        !integerIn(json_object_get(entry, "device"), 255, device) ||
        !integerIn(json_object_get(entry, "scenario"), INT_MAX, scenario)) {
      ++read.badEntries;
      continue;
    }
    read.alarms.push_back({std::string(json_string_value(topic), json_string_length(topic)),
                           static_cast<unsigned>(device), static_cast<int>(scenario)});
  }
  return read;
}

std::string formatAlarmRecord(const std::vector<RecordedAlarm>& alarms) {
  const Document list(json_array(), release);
  for (const RecordedAlarm& alarm : alarms) {
    json_array_append_new(
        list.get(), json_pack("{s:s%,s:I,s:I}", "topic", alarm.topic.data(), alarm.topic.size(), "device",
                              static_cast<json_int_t>(alarm.device), "scenario",
                              static_cast<json_int_t>(alarm.scenario)));
  }
  // "O" takes a reference of its own, as list still drops its reference at the end.
  const Document document(json_pack("{s:O}", "alarms", list.get()), release);
  char* dumped = json_dumps(document.get(), JSON_COMPACT);
  std::string out = dumped != nullptr ? dumped : "";
  std::free(dumped);
  return out + "\n";
}

}  // namespace scw
