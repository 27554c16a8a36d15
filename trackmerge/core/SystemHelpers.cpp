/*
 * Wraps POSIX calls and clock conversions for the rest of the daemon. AtomicFileWriter expects its
 * writes first and then one commit, which puts the finished file in place of the target; UniqueFd
 * closes the descriptor it holds exactly when ownership ends. Failures of these classes throw,
 * while setGroup and setPermissions log and return false. The time functions translate between
 * clocks by reading both at the moment of the call and applying their difference.
 */
#include "trackmerge/core/SystemHelpers.h"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace trackmerge {

namespace {

// The cast truncates: 1999 ns becomes 1 µs.
int64_t microsecondsOf(std::chrono::nanoseconds sinceEpoch) {
  return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

int64_t steadyNowMicroseconds() { return microsecondsOf(ovk::clock::steadyNow().time_since_epoch()); }
int64_t systemNowMicroseconds() { return microsecondsOf(ovk::clock::systemNow().time_since_epoch()); }

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& target, mode_t mode)
    : path(target), tempPath(target + ".tmp") {
  // The temporary lies in the target's directory, so the later rename stays on one file system and
  // can replace the target in a single step. O_TRUNC clears what an uncommitted writer left
  // behind.
  fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("Failed to open file for writing.");
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd != -1) ::close(fd);
}

void AtomicFileWriter::write(const void* bytes, size_t length) {
  const ssize_t written = ::write(fd, bytes, length);
  if (written < 0 || static_cast<size_t>(written) < length) throw std::runtime_error("Failed to write to file.");
}

bool AtomicFileWriter::commit() {
  if (fd == -1) throw std::runtime_error("Cannot close already closed file.");
  // Synced before the rename, so the target's name does not come to refer to data that has yet to
  // reach the disk. An exception at any step up to the rename leaves the target as it was.
  if (::fsync(fd) != 0) throw std::runtime_error("Failed to synchronize file.");
  const int closing = fd;
  // Whatever close says, the descriptor is gone.
  fd = -1;
  if (::close(closing) != 0) throw std::runtime_error("Failed to close file.");
  if (std::rename(tempPath.c_str(), path.c_str()) != 0) throw std::runtime_error("Failed to rename file.");
  return true;
}

UniqueFd::UniqueFd(int descriptor) : fd(descriptor) {
  if (descriptor < 0) {
    fd = -1;
    throw std::runtime_error("Bad FD " + std::to_string(descriptor) + " supplied: " + errnoToString());
  }
}

UniqueFd::~UniqueFd() { closeHeld(); }

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the held descriptor and end up with -1.
  if (this != &other) {
    closeHeld();
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

void UniqueFd::closeHeld() noexcept {
  if (fd == -1) return;
  if (::close(fd) != 0) ovk::log::write(LOG_ERR, "Close error: %s\n", errnoToString().c_str());
  fd = -1;
}

std::string errnoToString() {
  char buffer[256] = {};
  // This variant of strerror_r returns the text and may leave buffer unused, so only the returned
  // pointer is read.
  const char* text = strerror_r(errno, buffer, sizeof buffer);
  return text != nullptr ? text : "";
}

bool setGroup(const std::string& path, const std::string& groupName) {
  group entry{};
  group* found = nullptr;
  char buffer[1024];
  errno = 0;
  const int error = getgrnam_r(groupName.c_str(), &entry, buffer, sizeof buffer, &found);
  if (error != 0 || found == nullptr) {
    // getgrnam_r returns its error code, while errnoToString reads errno, hence the copy. An
    // unknown group returns 0 with no entry; errno was cleared beforehand so that no older error
    // shows up in the log.
    if (error != 0) errno = error;
    ovk::log::write(LOG_ERR, "Error getting group from name: %s\n", errnoToString().c_str());
    return false;
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0) {
    ovk::log::write(LOG_ERR, "Error setting group: %s\n", errnoToString().c_str());
    return false;
  }
  return true;
}

bool setPermissions(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    ovk::log::write(LOG_ERR, "Error setting permissions: %s\n", errnoToString().c_str());
    return false;
  }
  return true;
}

std::string toIso8601String(int64_t steadyMicroseconds) {
  const int64_t systemNow = systemNowMicroseconds();
  const int64_t steadyNow = steadyNowMicroseconds();
  GDateTime* epoch = g_date_time_new_from_unix_utc(0);
  // The age on the steady clock is carried over to the wall clock: with steadyNow at 7000000 and
  // an argument of 5000000, the moment is systemNow minus two seconds. GLib returns null when the
  // sum leaves its date range.
  GDateTime* moment = g_date_time_add(epoch, systemNow + (steadyMicroseconds - steadyNow));
  g_date_time_unref(epoch);
  if (moment == nullptr) throw std::runtime_error("Failed to format time.");
  gchar* text = g_date_time_format_iso8601(moment);
  g_date_time_unref(moment);
  if (text == nullptr) throw std::runtime_error("Failed to format time.");
  std::string result(text);
  g_free(text);
  return result;
}

int64_t systemToSteadyTime(int64_t systemMicroseconds) {
  const int64_t systemNow = systemNowMicroseconds();
  const int64_t steadyNow = steadyNowMicroseconds();
  // With systemNow 1000 and steadyNow 300, a system time of 900 becomes 200, which is 100 before
  // now on both clocks. The offset is read afresh on each call, so a round trip across a
  // wall-clock change does not return the starting value.
  return systemMicroseconds + steadyNow - systemNow;
}

int64_t steadyToSystemTime(int64_t steadyMicroseconds) {
  const int64_t steadyNow = steadyNowMicroseconds();
  const int64_t systemNow = systemNowMicroseconds();
  return steadyMicroseconds + systemNow - steadyNow;
}

}  // namespace trackmerge
