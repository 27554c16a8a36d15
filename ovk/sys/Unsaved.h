// What the program keeps on file and could not write the last time it
// tried. A writer marks what failed and clears it once it is written; the
// program's stop reads what is left, says it and ends with a failure status.
//
//   ovk::unsaved::mark("the accumulated counts of scenario 3");   // a write failed
//   ovk::unsaved::clear("the accumulated counts of scenario 3");  // a later one went through
//   for (const std::string& what : ovk::unsaved::list()) ...
#pragma once

#include <string>
#include <vector>

namespace ovk::unsaved {

void mark(const std::string& what);
void clear(const std::string& what);
// Sorted.
std::vector<std::string> list();

}  // namespace ovk::unsaved
