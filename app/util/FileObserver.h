// Tells whether a file's modification time has moved on since it was last
// looked at.
//
//   FileObserver observer("/usr/local/packages/scenewatch/localdata/config.json");
//   if (observer.poll()) reload();
#pragma once

#include <chrono>
#include <string>

namespace scw {

// Not locked: its user serialises every call. A file whose status cannot be
// read has modification time 0, so it counts as changed once it appears.
class FileObserver {
 public:
  // A system path, moved under DEVICE_ROOT when read.
  explicit FileObserver(const std::string& path);

  // True when the modification time is later than the one seen last.
  bool poll();
  // As poll(), but only when now is later than the previous call's now.
  bool poll(std::chrono::nanoseconds now);
  // Read afresh; the stored time is not changed.
  std::chrono::nanoseconds getLatestModificationTime() const;
  std::string getFilePath() const { return path_; }

 private:
  std::string path_;
  std::chrono::nanoseconds lastPollTime_{0};
  std::chrono::nanoseconds lastModificationTime_{0};
};

}  // namespace scw
