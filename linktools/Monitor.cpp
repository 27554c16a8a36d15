/*
 * Follows one serial link on its own thread until the stop eventfd becomes readable. After opening
 * the device it starts a watchdog thread, then repeats: wait, read a header, let the tracker
 * derive a status, and pass that with the previous one to the overlay, events, watchdog and status
 * log. The waits include the eventfd but never read it, so a single write stops all monitors
 * sharing it. Failed waits and reads are retried after a pause.
 */
#include "linktools/Monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "linktools/LinkStatus.h"
#include "linktools/Overlay.h"
#include "linktools/StatusLog.h"
#include "linktools/Watchdog.h"
#include "ovk/sys/Log.h"
#include "platform/seriallink/seriallink.h"

namespace linktools {

namespace {

constexpr int openRetryMs = 1000;
constexpr int readRetryMs = 100;

// Waits for the given time; true when the stop eventfd became readable.
bool waitOrStop(int eventFd, int milliseconds) {
  pollfd p{eventFd, POLLIN, 0};
  int r;
  // A wait interrupted by a signal starts again with the full time, so it can last longer than
  // asked.
  while ((r = poll(&p, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  // A timeout (0) and a poll error (-1) both count as not stopped, so the caller goes on with its
  // retry.
  return r == 1;
}

enum class Wake { device, stop, failed };

// Waits until the device or the eventfd is readable.
Wake waitForDevice(int device, int eventFd, int channel) {
  pollfd fds[2] = {{device, POLLIN, 0}, {eventFd, POLLIN, 0}};
  // There is no timeout, so on a silent link the eventfd is what ends this wait.
  const int r = poll(fds, 2, -1);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "Failed to poll seriallink (%d/%d) (%s), channel %d", r, errno, std::strerror(errno),
                    channel + 1);
    return Wake::failed;
  }
  // Checked before the device so that a link with constant data can't delay the stop.
  if (fds[1].revents & POLLIN) return Wake::stop;
  if (fds[0].revents & POLLIN) return Wake::device;
  // Reached when poll reports just an error or hang-up, without readable data.
  ovk::log::write(LOG_ERR, "Unexpected event from poll, channel %d", channel + 1);
  return Wake::failed;
}

// Opens the link, retrying every second; -1 once stopped.
int openLink(int channel, int eventFd) {
  const std::string path = "/dev/seriallink" + std::to_string(channel);
  while (true) {
    const int fd = seriallink_open(path.c_str(), O_RDONLY);
    if (fd >= 0) return fd;
    ovk::log::write(LOG_WARNING, "Failed to open seriallink %s (%d) (%s), channel %d", path.c_str(), errno,
                    std::strerror(errno), channel + 1);
    if (waitOrStop(eventFd, openRetryMs)) return -1;
  }
}

// Acts on one reading of the given status.
void handleReading(LinkChannel& record, NoVideoWatchdog& watchdog, int previous, int status) {
  const int channel = record.channel;
  const int overlay = linkmond_overlay_set(channel, previous, status);
  if (overlay < 0) ovk::log::write(LOG_ERR, "Failed to set overlay (%d), channel %d", overlay, channel + 1);
  if (!send_link_events(record, status)) ovk::log::write(LOG_ERR, "Failed to send events, channel %d", channel + 1);
  watchdog.update(status);
  countStatus(channel, status);
}

}  // namespace

void link_monitor_thread(LinkChannel& record) {
  const int channel = record.channel;
  createStatusLog(channel);
  const int device = openLink(channel, record.eventFd);
  // No watchdog thread exists yet, so there is nothing to join.
  if (device < 0) return;

  // The thread holds a reference to this local, so it must be joined before the function returns.
  NoVideoWatchdog watchdog(channel);
  std::thread watchdogThread([&watchdog] { watchdog.run(); });
  pthread_setname_np(watchdogThread.native_handle(), ("MONITOR_THREAD_NAME" + std::to_string(channel)).c_str());

  // Lives as long as the monitor, so failed reads don't make it forget the link's first unit.
  HeaderTracker tracker;
  int previous = LINK_STATUS_NONE;
  int status = LINK_STATUS_NONE;
  while (true) {
    // Every read waits for the device or the stop first: a silent link
    // must not hold up the stop.
    const Wake wake = waitForDevice(device, record.eventFd, channel);
    if (wake == Wake::stop) break;
    if (wake == Wake::failed) {
      if (waitOrStop(record.eventFd, readRetryMs)) break;
      previous = status;
      continue;
    }
    SensorUnitHeader header = 0;
    const ssize_t got = seriallink_read(device, &header, sizeof header);
    // A short read is dropped as well: half a header would look like a different unit. The status
    // stays as it was and the read is retried after 100 ms.
    if (got != static_cast<ssize_t>(sizeof header)) {
      ovk::log::write(LOG_ERR, "Failed to read sensor unit header (%d) (%s), channel %d", errno,
                      std::strerror(errno), channel + 1);
      if (waitOrStop(record.eventFd, readRetryMs)) break;
      continue;
    }
    ovk::log::write(LOG_INFO, "front_type %u, channel %d", static_cast<unsigned>(header), channel + 1);
    status = tracker.next(header);
    handleReading(record, watchdog, previous, status);
    previous = status;
  }

  // The watchdog is told to stop before the join waits for it, and the device is closed last.
  watchdog.stop();
  watchdogThread.join();
  seriallink_close(device);
}

}  // namespace linktools
