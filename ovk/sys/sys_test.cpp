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
// what is due and what the stop would report.
TEST(DueWrite, AFailedWriteStaysDueAndReportedUntilOneGoesThroughOrItIsForgotten) {
  enum Step { Change, Write, Fail, Forget, Look };
  struct Case {
    Step step;
    int at;
    bool pending;
    bool due;
    bool reported;
  };
  const Case steps[] = {
      {Look, 0, false, false, false},   // nothing changed yet
      {Change, 0, true, true, false},   // a first change is written at once
      {Write, 0, false, false, false},
      {Change, 1, true, false, false},  // within the period of the last write
      {Look, 3, true, true, false},
      {Fail, 3, true, false, true},     // a full disk: reported, not tried at once
      {Change, 4, true, false, true},   // a change does not make it try sooner
      {Look, 62, true, false, true},
      {Look, 63, true, true, true},     // a minute after the failure
      {Fail, 63, true, false, true},
      {Write, 64, false, false, false}, // the stop's last try, whatever the wait
      {Change, 70, true, true, false},
      {Fail, 70, true, false, true},
      {Forget, 71, false, false, false},  // removed: nobody can read it back
      {Look, 200, false, false, false},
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
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "the test's file") == 1, c.reported);
  }
}

// A nameless one (a leftover file to delete) is retried on the same rule
// and never reported.
TEST(DueWrite, ANamelessOneIsRetriedAMinuteLaterAndNeverReported) {
  const std::vector<std::string> before = ovk::unsaved::list();
  const auto start = ovk::clock::steadyNow();
  ovk::unsaved::DueWrite removal("");
  removal.changed();
  removal.tried(false, start);
  EXPECT_EQ(ovk::unsaved::list(), before);
  EXPECT_TRUE(removal.pending());
  EXPECT_FALSE(removal.isDue(start + std::chrono::seconds(59)));
  EXPECT_TRUE(removal.isDue(start + std::chrono::seconds(60)));
  removal.tried(true, start + std::chrono::seconds(60));
  EXPECT_FALSE(removal.pending());
  EXPECT_EQ(ovk::unsaved::list(), before);
}

}  // namespace
