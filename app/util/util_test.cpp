// Frame-rate tracking and file observation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "app/util/FileObserver.h"
#include "app/util/FpsTracker.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The default window is 40, so 39 samples still give the default. The 40th makes the span 39 *
// 7919 us, about 0.309 s, and the rate about 126 fps.
TEST(FpsTracker, ReportsTheDefaultUntilTheWindowIsFull) {
  scw::FpsTracker tracker;
  for (int i = 0; i < 39; ++i) {
    tracker.addSample(microseconds(i * 7919));  // any times at all
    EXPECT_FLOAT_EQ(tracker.getFps(), 15.0f);
  }
  tracker.addSample(microseconds(39 * 7919));
  EXPECT_NE(tracker.getFps(), 15.0f);
}

TEST(FpsTracker, RateOverTheWindow) {
  struct Case {
    const char* name;
    long long stepUs;
    int samples;
    float expected;
  };
  // The 41st sample pushes out the first, so the span stays 3.9 s. In the last case 39 steps of
  // 66667 us make 2.600013 s, which is within the tolerance of 15 fps.
  for (const Case c : {Case{"steady 0.1 s", 100000, 40, 10.0f}, Case{"window slides", 100000, 41, 10.0f},
                       Case{"40 over 2.6 s", 66667, 40, 15.0f}}) {
    SCOPED_TRACE(c.name);
    scw::FpsTracker tracker;
    for (int i = 0; i < c.samples; ++i) tracker.addSample(microseconds(1000000 + i * c.stepUs));
    EXPECT_NEAR(tracker.getFps(), c.expected, 0.001f);
  }
}

// With three samples the rate is 2 / span: equal times divide by zero, and times falling from 3 s
// to 1 s give 2 / -2 = -1. A window of one computes 0 / 0, which is NaN.
TEST(FpsTracker, SameOrBackwardTimesGiveInfiniteOrNegativeRates) {
  scw::FpsTracker same(15.0f, 3);
  for (int i = 0; i < 3; ++i) same.addSample(microseconds(5));
  EXPECT_TRUE(std::isinf(same.getFps()));

  scw::FpsTracker backwards(15.0f, 3);
  for (int i = 0; i < 3; ++i) backwards.addSample(microseconds(3000000 - i * 1000000));
  EXPECT_FLOAT_EQ(backwards.getFps(), -1.0f);

  scw::FpsTracker single(20.0f, 1);  // a window of one has no span
  EXPECT_FLOAT_EQ(single.getFps(), 20.0f);
  single.addSample(microseconds(1));
  EXPECT_TRUE(std::isnan(single.getFps()));
}

class FileObserverTest : public ::testing::Test {
 protected:
  // Gives the file a known time before a test creates its observer, so 1000 s is the starting
  // point that later touches are compared with.
  void SetUp() override { touch(1000); }

  // Rewrites the file and sets its modification time.
  void touch(long seconds) {
    // The temporary stream closes at the end of this statement, so the write cannot replace the
    // time set below.
    std::ofstream(path_) << seconds;
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  ovk::testing::TempDir dir_;
  // Built from dir_, so it must be declared after it.
  std::string path_ = (dir_.path() / "observed").string();
};

TEST_F(FileObserverTest, PollSeesEachLaterModificationOnce) {
  scw::FileObserver observer(path_);
  EXPECT_FALSE(observer.poll());
  EXPECT_FALSE(observer.poll());
  touch(2000);
  EXPECT_EQ(observer.getLatestModificationTime(), std::chrono::seconds(2000));
  EXPECT_TRUE(observer.poll());  // the look above did not consume the change
  EXPECT_FALSE(observer.poll());
  touch(1500);  // earlier than seen: no change
  EXPECT_FALSE(observer.poll());
  EXPECT_EQ(observer.getFilePath(), path_);
}

// The refused poll leaves the change to 3000 s unseen rather than lost, so the next later now
// still reports it.
TEST_F(FileObserverTest, TimedPollLooksOnlyWhenTimeMovesOn) {
  scw::FileObserver observer(path_);
  touch(2000);
  EXPECT_TRUE(observer.poll(nanoseconds(10)));
  touch(3000);
  EXPECT_FALSE(observer.poll(nanoseconds(10)));  // same now: file not read
  EXPECT_TRUE(observer.poll(nanoseconds(11)));
}

// The missing file starts the observer at 0, and the new file's real modification time is later
// than that.
TEST(FileObserver, AMissingFileCountsAsChangedOnceItAppears) {
  ovk::testing::TempDir dir;
  const std::string path = (dir.path() / "later").string();
  scw::FileObserver observer(path);
  EXPECT_FALSE(observer.poll());
  EXPECT_EQ(observer.getLatestModificationTime(), nanoseconds(0));
  std::ofstream(path) << "x";
  EXPECT_TRUE(observer.poll());
}

}  // namespace
