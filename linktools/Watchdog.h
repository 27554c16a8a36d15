// The no-video watchdog of one link: while the link has a unit (status 1 or
// 3), it reads the video driver's no-video statistic every 3 s and restarts
// the link after 16 checks without video (15 after one with video).
//
//   NoVideoWatchdog watchdog(0);
//   std::thread thread([&] { watchdog.run(); });   // the checks, until stopped
//   watchdog.update(LINK_STATUS_CONNECTED);        // arms and resets the count
//   watchdog.stop(); thread.join();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace linktools {

class NoVideoWatchdog {
 public:
  static constexpr std::chrono::seconds checkInterval{3};
  static constexpr int checksBeforeRestart = 15;  // the restart comes when the count exceeds this
  static constexpr unsigned long restartRequest = 0x40046162;

  explicit NoVideoWatchdog(int channel) : channel_(channel) {}

  // linkmond_no_video_monitor: a check at once, then one every interval of
  // the clock facade, until stop().
  void run();
  // linkmond_no_video_monitor_update: statuses 1 and 3 arm and reset, 2 and 4
  // pause, anything else is logged and pauses.
  void update(int status);
  void stop();

  // Wakes a waiting run() to look at the clock again (after a manual clock moved).
  void wakeForTest();
  // Waits until run() has made this many checks in all.
  void waitForChecksForTest(int checks);

 private:
  // One check; false when stopped.
  bool check();

  const int channel_;
  int count_ = 0;  // used by run() only
  std::mutex lock_;
  std::condition_variable changed_;
  bool active_ = false;  // guarded by lock_
  bool reset_ = false;   // guarded by lock_
  bool stop_ = false;    // guarded by lock_
  int checks_ = 0;       // guarded by lock_
  std::chrono::steady_clock::time_point nextCheck_;  // guarded by lock_
};

}  // namespace linktools
