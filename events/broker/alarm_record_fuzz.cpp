// Fuzzes the reading of the broker's alarm record with any content: it must
// not crash, and what it read must be written and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "events/broker/AlarmRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = scw::parseAlarmRecord(std::string(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  const auto again = scw::parseAlarmRecord(scw::formatAlarmRecord(read->alarms));
  if (!again || again->badEntries != 0 || !(again->alarms == read->alarms)) std::abort();
  return 0;
}
