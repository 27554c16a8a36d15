// Prints the alarm states that redis-cli receives, one line each: the redis
// channel name, the camera as the demo's other lines name it ("device 1",
// the number of the device events' "Device1..."), then the decoded fields by
// name, device (the camera's number minus 1) too (and "subscribed <channel>"
// as redis confirms each subscription). Reads redis-cli's --csv
// output of SUBSCRIBE on standard input; the demo runs it.
//
//   redis-cli --csv SUBSCRIBE orvane_metadata:v1:com.orvane.scw.object_in_area:<id> | alarm_watch
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "schemas/motion_in_area_alarm.pb.h"
#include "schemas/object_in_area_alarm.pb.h"

namespace {

// The quoted fields of one CSV line, with redis-cli's escapes undone.
std::optional<std::vector<std::string>> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] != '"') {
      // An unquoted field (a count).
      const size_t comma = line.find(',', at);
      out.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
      continue;
    }
    std::string field;
    size_t i = at + 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        field += line[i];
        continue;
      }
      const char kind = line[++i];
      switch (kind) {
        case 'n': field += '\n'; break;
        case 'r': field += '\r'; break;
        case 't': field += '\t'; break;
        case 'a': field += '\a'; break;
        case 'b': field += '\b'; break;
        case 'x':
          if (i + 2 >= line.size()) return std::nullopt;
          field += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
          i += 2;
          break;
        default: field += kind;
      }
    }
    if (i >= line.size()) return std::nullopt;
    out.push_back(field);
    at = i + 2;  // past the quote and the comma
  }
  return out;
}

template <typename State>
std::string describe(const State& state) {
  std::ostringstream text;
  text << "device " << std::uint64_t{state.device()} + 1 << ": device=" << state.device()
       << " scenario=" << state.scenario() << " timestamp=" << state.timestamp();
  if (state.objects_size() == 0) text << " all-clear";
  for (const auto& object : state.objects()) {
    text << " object{id=" << object.id() << " left=" << object.left() << " top=" << object.top()
         << " right=" << object.right() << " bottom=" << object.bottom();
    if constexpr (std::is_same_v<State, scw::api::ObjectInArea::AlarmState>) {
      text << " object_class=" << object.object_class();
    }
    text << "}";
  }
  return text.str();
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto parts = fields(line);
    if (parts && parts->size() == 3 && (*parts)[0] == "subscribe") {
      std::printf("subscribed %s\n", (*parts)[1].c_str());
      std::fflush(stdout);
      continue;
    }
    if (!parts || parts->size() != 3 || (*parts)[0] != "message") continue;
    const std::string& channel = (*parts)[1];
    const std::string& packed = (*parts)[2];
    if (packed.size() < 8) continue;
    const std::string payload = packed.substr(8);
    std::string text;
    if (channel.find(":com.orvane.scw.object_in_area:") != std::string::npos) {
      scw::api::ObjectInArea::AlarmState state;
      text = state.ParseFromString(payload) ? describe(state) : "(not an alarm state)";
    } else {
      scw::api::MotionInArea::AlarmState state;
      text = state.ParseFromString(payload) ? describe(state) : "(not an alarm state)";
    }
    std::printf("%s %s\n", channel.c_str(), text.c_str());
    std::fflush(stdout);
  }
  return 0;
}
