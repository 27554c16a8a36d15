// Fuzzes the record of the counting scenarios' setups as read at start: any
// text gives a record or a reason, never a crash, and a record written
// reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "counting/state/ScenarioSetups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  const auto record = scw::ScenarioSetups::parse(text, problem);
  if (!record) {
    if (problem.empty()) std::abort();
    return 0;
  }
  const auto back = scw::ScenarioSetups::parse(scw::ScenarioSetups::format(*record), problem);
  if (!back || !(*back == *record)) std::abort();
  return 0;
}
