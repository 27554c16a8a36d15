/*
 * Restarts a link that has a unit but delivers no video. One thread stays in run(), which
 * alternates between a check and a wait for the next due time. Other threads only set flags under
 * lock_ through update() and stop(), and check() picks them up at its start. The count of failed
 * checks belongs to the run() thread alone and is therefore changed without the lock.
 */
#include "linktools/Watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "linktools/LinkStatus.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "platform/seriallink/seriallink.h"

namespace linktools {

namespace {

std::string noVideoPath(int channel) {
  return "/proc/driver/corvex/stats/no_video_" + std::to_string(channel);
}

std::string linkPath(int channel) {
  return "/dev/seriallink" + std::to_string(channel);
}

// True when the statistic says the channel has video.
bool hasVideo(int channel) {
  const std::string path = noVideoPath(channel);
  const int fd = open(ovk::devicePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ovk::log::write(LOG_WARNING, "Seriallink failed to open %s (%d) (%s)", path.c_str(), errno, std::strerror(errno));
    // A statistic that can't be read counts as no video, so lasting read failures also lead to a
    // restart.
    return false;
  }
  char byte = 0;
  errno = 0;  // an empty file reads 0 bytes without an error
  const ssize_t got = read(fd, &byte, 1);
  const int readError = errno;
  close(fd);
  if (got != 1) {
    ovk::log::write(LOG_WARNING, "Failed to check novideo %d (%d) (%s), channel %d", static_cast<int>(got),
                    readError, std::strerror(readError), channel + 1);
    return false;
  }
  // The statistic is about missing video, so '0' means that video is there.
  return byte == '0';
}

// True when the link was restarted.
bool restart(int channel) {
  const std::string path = linkPath(channel);
  ovk::log::write(LOG_WARNING, "No video watchdog triggered seriallink restart, channel %d", channel + 1);
  const int fd = seriallink_open(path.c_str(), O_WRONLY);
  if (fd < 0) {
    ovk::log::write(LOG_WARNING, "Seriallink failed to open %s (%d) (%s)", path.c_str(), errno, std::strerror(errno));
    return false;
  }
  ovk::log::write(LOG_INFO, "[%s:%s] Restarting seriallink, channel %d", "linkmond_no_video_monitor",
                  "linkmond_no_video_monitor", channel + 1);
  const bool restarted = seriallink_ioctl(fd, NoVideoWatchdog::restartRequest, 0) == 0;
  if (!restarted) {
    ovk::log::write(LOG_WARNING, "Failed to restart seriallink %d (%s), channel %d", errno, std::strerror(errno),
                    channel + 1);
  }
  seriallink_close(fd);
  return restarted;
}

}  // namespace

void NoVideoWatchdog::run() {
  while (check()) {
    std::unique_lock<std::mutex> lock(lock_);
    // The loop looks at the clock again after each wake-up, so a spurious or early one doesn't
    // bring the check forward. A stop ends the wait, and the following check() then returns false.
    for (ovk::clock::SteadyTime now; !stop_ && (now = ovk::clock::steadyNow()) < nextCheck_;) {
      changed_.wait_for(lock, nextCheck_ - now);
    }
  }
}

bool NoVideoWatchdog::check() {
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Taken even when paused or stopping, so a request is used up once.
    if (reset_) {
      reset_ = false;
      count_ = 0;
    }
    if (stop_) return false;
    active = active_;
  }
  // The driver and the link are used without lock_, so update() and stop() don't wait for them.
  if (active) {
    if (hasVideo(channel_)) {
      // Starting from 1, the 15th miss in a row makes 16, which exceeds 15. From 0 it takes 16
      // misses.
      count_ = 1;
    } else if (++count_ > checksBeforeRestart && restart(channel_)) {
      // Only a successful restart clears the count; after a failed one the next miss tries again.
      count_ = 0;
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  // Fixed before the check is counted, so a clock moved after it counts.
  nextCheck_ = ovk::clock::steadyNow() + checkInterval;
  ++checks_;
  changed_.notify_all();
  return true;
}

void NoVideoWatchdog::update(int status) {
  std::lock_guard<std::mutex> lock(lock_);
  switch (status) {
    case LINK_STATUS_CONNECTED:
    case LINK_STATUS_REPLACED:
      active_ = true;
      // The count is not cleared here because it belongs to the run() thread; the next check does
      // it.
      reset_ = true;
      break;
    case LINK_STATUS_DISCONNECTED:
    case LINK_STATUS_UNSUPPORTED:
      active_ = false;
      break;
    default:
      ovk::log::write(LOG_ERR, "%s: Unknown link status (%d)", "linkmond_no_video_monitor_update", status);
      active_ = false;
  }
}

void NoVideoWatchdog::stop() {
  std::lock_guard<std::mutex> lock(lock_);
  stop_ = true;
  // Wakes run() so that it ends without waiting out the interval.
  changed_.notify_all();
}

void NoVideoWatchdog::wakeForTest() {
  std::lock_guard<std::mutex> lock(lock_);
  changed_.notify_all();
}

void NoVideoWatchdog::waitForChecksForTest(int checks) {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [&] { return checks_ >= checks; });
}

}  // namespace linktools
