#include "ovk/sys/Unsaved.h"

#include <mutex>
#include <set>

namespace ovk::unsaved {
namespace {

struct Marks {
  std::mutex mutex;
  std::set<std::string> what;  // guarded by mutex
};

// Never destroyed: a writer may still mark as the process exits.
Marks& marks() {
  static Marks* kept = new Marks;
  return *kept;
}

}  // namespace

void mark(const std::string& what) {
  std::lock_guard<std::mutex> lock(marks().mutex);
  marks().what.insert(what);
}

void clear(const std::string& what) {
  std::lock_guard<std::mutex> lock(marks().mutex);
  marks().what.erase(what);
}

std::vector<std::string> list() {
  std::lock_guard<std::mutex> lock(marks().mutex);
  return {marks().what.begin(), marks().what.end()};
}

}  // namespace ovk::unsaved
