// Small POSIX and time helpers of trackmerge: a file written to a temporary
// beside its target and renamed over it, an owner of one descriptor, the
// text of errno, group and mode changes, and the conversion of steady-clock
// times (the time base of every scene) to wall-clock text and back.
//
//   AtomicFileWriter writer(path, 0600);
//   writer.write(text);
//   writer.commit();            // throws std::runtime_error on failure
//   toIso8601String(steadyUs)   // "2026-12-14T15:59:01.250000Z"
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trackmerge {

class AtomicFileWriter {
 public:
  // Opens path + ".tmp" (the umask applies to the mode).
  AtomicFileWriter(const std::string& path, mode_t mode);
  // Without a commit the target keeps its content.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // One write of the whole buffer; a short write throws.
  void write(const void* bytes, size_t length);
  void write(const std::string& text) { write(text.data(), text.size()); }
  // Syncs, closes and renames onto the target; true or throws.
  bool commit();

 private:
  std::string path;
  std::string tempPath;
  int fd = -1;
};

class UniqueFd {
 public:
  // Takes ownership; a negative value throws with the current errno's text,
  // so pass the result of the call that made the descriptor.
  explicit UniqueFd(int fd);
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }

 private:
  void closeHeld() noexcept;
  int fd = -1;
};

// The text of the current errno; call right after the failing call.
std::string errnoToString();

// Changes the group of the path (owner unchanged); false, logged, on failure.
bool setGroup(const std::string& path, const std::string& groupName);
// Changes the permission bits; false, logged, on failure.
bool setPermissions(const std::string& path, mode_t mode);

// Steady times are microseconds of the monotonic clock, system times
// microseconds since the Unix epoch; both read through the clock facade.
std::string toIso8601String(int64_t steadyMicroseconds);
int64_t systemToSteadyTime(int64_t systemMicroseconds);
int64_t steadyToSystemTime(int64_t steadyMicroseconds);

}  // namespace trackmerge
