/*
 * Detects changes by comparing a file's current modification time with the latest one a poll has
 * accepted.
 */
#include "app/util/FileObserver.h"

#include <sys/stat.h>

#include <cstdint>

#include "ovk/sys/DevicePath.h"

namespace scw {

// The time is read through path_, which must therefore stay declared before lastModificationTime_.
FileObserver::FileObserver(const std::string& path)
    : path_(path), lastModificationTime_(getLatestModificationTime()) {}

bool FileObserver::poll() {
  const std::chrono::nanoseconds modified = getLatestModificationTime();
  // A deleted file reads as 0, so it is no change and the stored time survives.
  if (modified <= lastModificationTime_) return false;
  lastModificationTime_ = modified;
  return true;
}

bool FileObserver::poll(std::chrono::nanoseconds now) {
  if (now <= lastPollTime_) return false;
  lastPollTime_ = now;
  return poll();
}

std::chrono::nanoseconds FileObserver::getLatestModificationTime() const {
  struct stat status {};
  if (stat(ovk::devicePath(path_).c_str(), &status) != 0) return std::chrono::nanoseconds(0);
  // Widened before multiplying, so the product is 64-bit.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                                  static_cast<std::int64_t>(status.st_mtim.tv_nsec));
}

}  // namespace scw
