/*
 * Runs a watchdog on its own thread and steps it one check at a time, with a manual clock and a
 * temporary device root. The tests feed it through the no-video statistic and through update(),
 * then count the restart requests recorded in the link's ioctl file. Each step waits for its check
 * to finish, so files can be changed between checks without a race. Together the tests fix when
 * counting starts, stops, resets and repeats.
 */
#include "linktools/Watchdog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "linktools/LinkStatus.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace linktools {
namespace {

// The watchdog of channel 0 on its own thread; time moves only by check().
class NoVideoWatchdogTest : public ::testing::Test {
 protected:
  // The files must exist before the thread starts, since its first check reads them without
  // waiting for the clock.
  void SetUp() override {
    root.writeFile("/sim/seriallink/0", "2100\n");
    setVideo(false);
    thread = std::thread([this] { watchdog.run(); });
    watchdog.waitForChecksForTest(++checks);  // the first check runs at once
  }
  // stop() has to come before join(), which waits for run() to return; a thread left joinable
  // would end the program when destroyed.
  void TearDown() override {
    watchdog.stop();
    thread.join();
  }

  // The statistic says that video is missing, so the flag is inverted: video present is "0".
  void setVideo(bool video) { root.writeFile("/proc/driver/corvex/stats/no_video_0", video ? "0\n" : "1\n"); }
  void check(int times = 1) {
    for (int i = 0; i < times; ++i) {
      // Time moves before the wake-up, so the woken thread finds the interval over. `checks` is
      // the running total expected since the thread started.
      clock.advance(NoVideoWatchdog::checkInterval);
      watchdog.wakeForTest();
      watchdog.waitForChecksForTest(++checks);
    }
  }
  // Restart requests the link got so far.
  int restarts() const {
    // No file yet means no request. Failed requests are counted too, as the retry test relies on.
    const auto requests = root.readFile("/sim/seriallink/0.ioctl").value_or("");
    int count = 0;
    for (size_t at = 0; (at = requests.find("0x40046162 0\n", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // Declared before the watchdog, so the root, the clock and the log capture exist before it is
  // built and outlive it.
  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  NoVideoWatchdog watchdog{0};
  std::thread thread;
  int checks = 0;
};

TEST_F(NoVideoWatchdogTest, RestartsAtTheSixteenthCheckWithoutVideoAfterArming) {
  check(3);
  EXPECT_EQ(restarts(), 0) << "not armed before the first connected reading";
  watchdog.update(LINK_STATUS_CONNECTED);
  // The three checks before arming do not count: 15 more stay quiet and the 16th restarts.
  check(15);
  EXPECT_EQ(restarts(), 0);
  check();
  EXPECT_EQ(restarts(), 1);
  // Messages number channels from one, so channel 0 appears as 1.
  EXPECT_TRUE(log.contains(LOG_WARNING, "No video watchdog triggered seriallink restart, channel 1"));
  EXPECT_TRUE(log.contains(LOG_INFO,
                           "[linkmond_no_video_monitor:linkmond_no_video_monitor] Restarting seriallink, channel 1"));
  check(15);
  EXPECT_EQ(restarts(), 1) << "the count starts over after a restart";
  check();
  EXPECT_EQ(restarts(), 2);
}

TEST_F(NoVideoWatchdogTest, RestartsAtTheFifteenthCheckWithoutVideoAfterOneWithVideo) {
  watchdog.update(LINK_STATUS_REPLACED);
  check(10);
  setVideo(true);
  check();
  setVideo(false);
  // If the ten checks before the video still counted, a restart would fall within these 14.
  check(14);
  EXPECT_EQ(restarts(), 0);
  check();
  EXPECT_EQ(restarts(), 1);
}

TEST_F(NoVideoWatchdogTest, RetriesTheRestartAtEveryCheckWhileItFails) {
  watchdog.update(LINK_STATUS_CONNECTED);
  root.writeFile("/sim/seriallink/0.ioctl-error", std::to_string(EBUSY));
  check(16);
  EXPECT_EQ(restarts(), 1);
  // 16 is EBUSY here, not the number of checks.
  EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to restart seriallink 16 (Device or resource busy), channel 1"));
  check();
  EXPECT_EQ(restarts(), 2) << "tried again at the next check";
  std::filesystem::remove(root.at("/sim/seriallink/0.ioctl-error"));
  check();
  EXPECT_EQ(restarts(), 3);
  // The third request succeeded; had the count not been reset, one of these 15 checks would
  // restart again.
  check(15);
  EXPECT_EQ(restarts(), 3) << "a restart that worked starts the count over";
}

TEST_F(NoVideoWatchdogTest, PausedByNoUnitOrAnUnknownStatusAndRearmedFromZero) {
  struct Case {
    int pause;
    int rearm;
  } cases[] = {{LINK_STATUS_DISCONNECTED, LINK_STATUS_CONNECTED},
               {LINK_STATUS_UNSUPPORTED, LINK_STATUS_REPLACED},
               {7, LINK_STATUS_CONNECTED}};
  int expected = 0;
  for (const Case& c : cases) {
    watchdog.update(LINK_STATUS_CONNECTED);
    check(10);
    watchdog.update(c.pause);
    // Thirty checks are well past the limit of 16, so a count that went on during the pause would
    // show here.
    check(30);
    EXPECT_EQ(restarts(), expected) << "paused by " << c.pause;
    watchdog.update(c.rearm);
    // With the ten checks from before the pause still counted, the restart would come at the sixth
    // of these.
    check(15);
    EXPECT_EQ(restarts(), expected) << "rearmed by " << c.rearm << " from zero";
    check();
    EXPECT_EQ(restarts(), ++expected) << "rearmed by " << c.rearm;
  }
  EXPECT_TRUE(log.contains(LOG_ERR, "linkmond_no_video_monitor_update: Unknown link status (7)"));
}

TEST_F(NoVideoWatchdogTest, AMissingOrEmptyStatisticCountsAsNoVideo) {
  watchdog.update(LINK_STATUS_CONNECTED);
  std::filesystem::remove(root.at("/proc/driver/corvex/stats/no_video_0"));
  check(8);
  root.writeFile("/proc/driver/corvex/stats/no_video_0", "");
  // Eight checks with the file missing and eight with it empty make 16, so the restart shows that
  // both kinds count.
  check(8);
  EXPECT_EQ(restarts(), 1);
  EXPECT_TRUE(log.contains(LOG_WARNING,
                           "Seriallink failed to open /proc/driver/corvex/stats/no_video_0 (2) (No such file or directory)"));
  EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to check novideo 0 (0) (Success), channel 1"));
}

}  // namespace
}  // namespace linktools
