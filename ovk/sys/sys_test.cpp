#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/PeriodicRetry.h"
#include "ovk/sys/Unsaved.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using ovk::testing::ScopedEnv;

TEST(DevicePath, PrefixesAbsolutePathsOnlyWhenRootIsSet) {
  struct Case { const char* root; const char* path; const char* expected; };
  const Case cases[] = {
      {nullptr, "/etc/trackmerge/config.json", "/etc/trackmerge/config.json"},
      {"", "/etc/x", "/etc/x"},
      {"/tmp/dev", "/etc/x", "/tmp/dev/etc/x"},
      {"/tmp/dev/", "/etc/x", "/tmp/dev/etc/x"},
      {"/tmp/dev", "relative/x", "relative/x"},
      {"/tmp/dev", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("DEVICE_ROOT", c.root);
    EXPECT_EQ(ovk::devicePath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    EXPECT_EQ(ovk::hasDeviceRoot(), c.root != nullptr && *c.root != '\0') << (c.root ? c.root : "(unset)");
  }
}

TEST(Log, CaptureKeepsExactTextAndPriorityFromAnyThread) {
  ovk::log::CaptureForTest capture;
  ovk::log::write(LOG_WARNING, "Value %d of %s\n", 7, "x");
  std::thread([] { ovk::log::write(LOG_ERR, "%s", "no newline"); }).join();
  const std::vector<ovk::log::Line> expected = {{LOG_WARNING, "Value 7 of x\n"}, {LOG_ERR, "no newline"}};
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(capture.count(LOG_WARNING, "Value 7 of x\n"), 1);
  EXPECT_FALSE(capture.contains(LOG_INFO, "Value 7 of x\n"));
}

TEST(Log, LongLinesAreNotTruncated) {
  ovk::log::CaptureForTest capture;
  const std::string longText(5000, 'a');
  ovk::log::write(LOG_INFO, "%s\n", longText.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, longText + "\n");
}

TEST(Clock, ManualClockStandsStillUntilAdvancedAndRestoresTheRealOne) {
  ovk::clock::SteadyTime before;
  {
    ovk::clock::ManualClockForTest manual;
    before = ovk::clock::steadyNow();
    const auto systemBefore = ovk::clock::systemNow();
    EXPECT_EQ(ovk::clock::steadyNow(), before);
    manual.advance(std::chrono::seconds(11));
    EXPECT_EQ(ovk::clock::steadyNow() - before, std::chrono::seconds(11));
    EXPECT_EQ(ovk::clock::systemNow() - systemBefore, std::chrono::seconds(11));
  }
  // Real time again: it does not jump back to the manual clock's 11 s lead.
  EXPECT_LT(ovk::clock::steadyNow() - before, std::chrono::seconds(11));
}

TEST(Clock, SleepMovesTheManualClockAndWaitsOnTheRealOne) {
  const auto realStart = std::chrono::steady_clock::now();
  ovk::clock::sleepFor(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(20));

  ovk::clock::ManualClockForTest manual;
  const auto before = ovk::clock::steadyNow();
  ovk::clock::sleepFor(std::chrono::seconds(30));
  EXPECT_EQ(ovk::clock::steadyNow() - before, std::chrono::seconds(30));
}

// A library's thread may read the time while the test that installed a
// manual clock ends: the clock goes only once no call into it is under way
// (the sanitizers see a read of a freed clock otherwise).
TEST(Clock, AManualClockOutlivesTheCallsUnderWayIntoIt) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      ovk::clock::steadyNow();
      ovk::clock::systemNow();
      ++reads;
    }
  });
  for (int round = 0; round < 200; ++round) {
    const int before = reads.load();
    auto manual = std::make_unique<ovk::clock::ManualClockForTest>();
    // Some read of this round goes to the manual clock or the real one.
    while (reads.load() == before) std::this_thread::yield();
    manual.reset();
  }
  done = true;
  reader.join();
  EXPECT_GE(reads.load(), 200);
}

// Passes run at start, on request, on a wake and when the period runs out,
// and not once stopped.
TEST(PeriodicRetry, RunsPassesUntilStopped) {
  ovk::clock::ManualClockForTest clock;
  std::mutex mutex;
  std::condition_variable ran;
  int passes = 0;
  ovk::PeriodicRetry retry([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++passes;
    ran.notify_all();
  });
  auto passesAfter = [&](int seen) {  // waits for a pass after `seen`; the limit only guards a hang
    std::unique_lock<std::mutex> lock(mutex);
    return ran.wait_for(lock, std::chrono::seconds(30), [&] { return passes > seen; });
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return passes;
  };

  EXPECT_FALSE(retry.runPassNow()) << "not started";
  retry.start(std::chrono::hours(1));
  EXPECT_TRUE(passesAfter(0)) << "a pass at start";
  int seen = count();
  ASSERT_TRUE(retry.runPassNow());
  EXPECT_GT(count(), seen);

  seen = count();
  retry.wake();
  EXPECT_TRUE(passesAfter(seen)) << "a pass on wake";

  // Once runPassNow returns the thread has set its next deadline, so the
  // advance below cannot land before it.
  ASSERT_TRUE(retry.runPassNow());
  seen = count();
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(passesAfter(seen)) << "a pass once the period is over";

  retry.stop();
  EXPECT_FALSE(retry.isRunning());
  EXPECT_FALSE(retry.runPassNow());
  seen = count();
  retry.wake();
  EXPECT_EQ(count(), seen);

  retry.start(std::chrono::hours(1));
  EXPECT_TRUE(retry.runPassNow()) << "started again";
  retry.stop();
}

}  // namespace

namespace {

// One write's life through the rule every stored file follows: each step
// happens `at` seconds after the start and is followed by what is pending,
// what is due, whether a failure now would go on a spell of failures, and
// what the stop would report.
TEST(DueWrite, AFailedWriteStaysDueAtItsPeriodAndReportedUntilOneGoesThroughOrItIsForgotten) {
  enum Step { Change, Write, Fail, Forget, Look };
  struct Case {
    Step step;
    int at;
    bool pending;
    bool due;
    bool failing;
    bool reported;
  };
  const Case steps[] = {
      {Look, 0, false, false, false, false},  // nothing changed yet
      {Change, 0, true, true, false, false},  // a first change is written at once
      {Write, 0, false, false, false, false},
      {Change, 1, true, false, false, false},  // within the period of the last write
      {Look, 3, true, true, false, false},
      {Fail, 3, true, false, true, true},    // a full disk: reported, a spell begins
      {Change, 4, true, false, true, true},  // a change is due at the period, as on a healthy disk
      {Look, 5, true, false, true, true},
      {Look, 6, true, true, true, true},   // the period after the failure, not a minute
      {Fail, 6, true, false, true, true},  // the same spell
      {Look, 8, true, false, true, true},
      {Look, 9, true, true, true, true},       // unchanged since: the same pace
      {Write, 9, false, false, false, false},  // the disk takes it again
      {Change, 10, true, false, false, false},
      {Fail, 10, true, false, true, true},       // the stop's last try, whatever the wait: a new spell
      {Forget, 11, false, false, false, false},  // removed: nobody can read it back
      {Look, 200, false, false, false, false},
  };
  const auto start = ovk::clock::steadyNow();
  ovk::unsaved::DueWrite write("the test's file", std::chrono::seconds(3));
  for (const Case& c : steps) {
    const auto now = start + std::chrono::seconds(c.at);
    if (c.step == Change) write.changed();
    if (c.step == Write || c.step == Fail) write.tried(c.step == Write, now);
    if (c.step == Forget) write.forget();
    const std::vector<std::string> reported = ovk::unsaved::list();
    SCOPED_TRACE("step " + std::to_string(&c - steps));
    EXPECT_EQ(write.pending(), c.pending);
    EXPECT_EQ(write.isDue(now), c.due);
    EXPECT_EQ(write.failing(), c.failing);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "the test's file") == 1, c.reported);
  }
}

// Without a period (the broker's record, a leftover file to delete) a
// failed one with nothing new waits minimumRetry, while a change is written
// at once, as on a healthy disk; one without a name is never reported.
TEST(DueWrite, OneWithoutPeriodIsRetriedAfterTheFloorAndANamelessOneIsNeverReported) {
  const std::vector<std::string> before = ovk::unsaved::list();
  const auto start = ovk::clock::steadyNow();
  const auto floor = ovk::unsaved::DueWrite::minimumRetry;
  for (const bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "changed since the failure" : "unchanged");
    ovk::unsaved::DueWrite removal("");
    removal.changed();
    EXPECT_TRUE(removal.isDue(start));
    removal.tried(false, start);
    EXPECT_EQ(ovk::unsaved::list(), before);
    if (changedSince) removal.changed();
    EXPECT_TRUE(removal.pending());
    if (changedSince) {
      EXPECT_TRUE(removal.isDue(start)) << "a change goes at once";
      removal.tried(false, start);
    }
    EXPECT_FALSE(removal.isDue(start + floor - std::chrono::milliseconds(1))) << "it must not spin";
    EXPECT_TRUE(removal.isDue(start + floor));
    removal.tried(true, start + floor);
    EXPECT_FALSE(removal.pending());
    removal.changed();
    EXPECT_TRUE(removal.isDue(start + floor)) << "a change after a good write is due at once";
    EXPECT_EQ(ovk::unsaved::list(), before);
  }
}

}  // namespace
