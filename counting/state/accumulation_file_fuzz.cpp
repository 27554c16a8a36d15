// Fuzzes the accumulated-counts file as read back at start: any text gives
// counts or a reason, never a crash; a day that is no date names none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "counting/state/CountSaver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  const auto counts = scw::CrosslineCounting::parseAccumulatedCounts(text, problem);
  if (!counts && problem.empty()) std::abort();
  // A day that is no date is read as none.
  if (counts && counts->unusableDay && counts->day != 0) std::abort();
  return 0;
}
