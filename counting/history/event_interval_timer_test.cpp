/*
 * Drives the timer that cuts time into one-minute event intervals, with a clock moved by hand
 * instead of waiting. A test sets the wall clock, builds a timer, which takes its start from that
 * clock, and compares lastResetTime and nextResetTime, the bounds of the interval in progress.
 * Tests that play the caller store those bounds first and then let the timer move on, since moving
 * on replaces them. Switching off, a missing interval length and special times come at the end.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "counting/history/EventIntervalTimer.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Holds the clock the timers read. setNow has to come before a timer is built, whose constructor
// already takes its start from the clock.
class EventIntervalTimerTest : public ::testing::Test {
 protected:
  // Sets the wall clock to a UTC time with fractions, which the timer drops.
  void setNow(const std::string& text) {
    const ptime at = time_from_string(text);
    // Goes through a duration since 1970, as a ptime does not convert directly to a chrono
    // time_point.
    const auto since = at - ptime(boost::gregorian::date(1970, 1, 1));
    // The 700 ms are there to be lost: a timer built at 10:15:42.7 must still start at 10:15:42.
    clock_.setSystemTime(std::chrono::system_clock::time_point(
        std::chrono::microseconds(since.total_microseconds()) + std::chrono::milliseconds(700)));
  }

  // setSystemTime can look like a step to the timer, while advance stands for time really passing;
  // the wall-clock step test depends on this difference.
  ovk::clock::ManualClockForTest clock_;
};

TEST_F(EventIntervalTimerTest, TheFirstIntervalEndsOnTheMinuteAfterAMinuteHasPassed) {
  struct Case {
    const char* on;
    const char* firstEnd;
  };
  // The first interval is the rest of the minute it starts in: one second from 10:15:59, eighteen
  // from 10:15:42. A start exactly on a minute gets the full 60 s, not an interval of no length,
  // and the last case carries over into a new year.
  const Case cases[] = {
      {"2026-12-14 10:15:00", "2026-12-14 10:16:00"},
      {"2026-12-14 10:15:59", "2026-12-14 10:16:00"},
      {"2026-12-14 10:15:42", "2026-12-14 10:16:00"},
      {"2026-12-31 23:59:30", "2027-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    setNow(c.on);
    const EventIntervalTimer timer(true);
    EXPECT_TRUE(timer.enabled);
    EXPECT_EQ(timer.intervalSeconds, 60);
    EXPECT_EQ(timer.lastResetTime, time_from_string(c.on)) << c.on;
    EXPECT_EQ(timer.nextResetTime, time_from_string(c.firstEnd)) << c.on;
  }
}

TEST_F(EventIntervalTimerTest, LateScenesReportOneIntervalEach) {
  setNow("2026-12-14 10:15:42");
  EventIntervalTimer timer(true);
  // Three scenes three minutes after the start, nothing in between.
  const ptime scene = time_from_string("2026-12-14 10:18:42");
  std::vector<std::pair<ptime, ptime>> reported;
  // The same scene time is tried three times and a pass moves the timer by one interval: the end
  // goes from 10:16 to 10:17, 10:18 and then 10:19. That is past 10:18:42, so a fourth pass would
  // report nothing.
  for (int i = 0; i < 3; ++i) {
    if (timer.lastResetTime && timer.nextResetTime && scene >= *timer.nextResetTime) {
      reported.emplace_back(*timer.lastResetTime, *timer.nextResetTime);
      timer.updateEventIntervalResetTime();
    }
  }
  const std::vector<std::pair<ptime, ptime>> expected = {
      {time_from_string("2026-12-14 10:15:42"), time_from_string("2026-12-14 10:16:00")},
      {time_from_string("2026-12-14 10:16:00"), time_from_string("2026-12-14 10:17:00")},
      {time_from_string("2026-12-14 10:17:00"), time_from_string("2026-12-14 10:18:00")},
  };
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(timer.nextResetTime, time_from_string("2026-12-14 10:19:00"));
}

// A scene every ten seconds of the steady clock, the last before the clock
// is set maybe after a gap of minutes; between two of them, or between the
// start and the first scene, the wall clock is set (a time service, a user),
// forwards from 1970, back a day or by just over a minute. The interval in
// progress is reported once, then intervals start again at the scene's time,
// with one log line; after a move of one minute or less, and after a pause
// or a gap without a step, the timer catches up to the clock at once: the
// interval in progress and those passed are reported, and the scene's time
// is in the interval the timer is on.
TEST_F(EventIntervalTimerTest, AWallClockStepReportsTheIntervalInProgressOnceAndStartsAgain) {
  using Interval = std::pair<ptime, ptime>;
  struct Case {
    const char* name;
    const char* start;
    int scenesBefore;  // ten seconds apart, after the start
    const char* setTo;  // the wall clock after those scenes; empty: a pause of that long
    // Start and end of the intervals in the order they are reported, those before the move
    // included.
    std::vector<Interval> expected;
    // Lines logged over the whole case: 1 where a step is recognised, 0 where the timer just
    // catches up.
    int logged;
    int gapSeconds = 0;  // the scenes pause that long before the last of `scenesBefore`
  };
  const auto t = [](const char* text) { return time_from_string(text); };
  // The size of a step is measured from where the clock would stand. In "back 61 s" the scenes
  // fall at 10:15:42, 10:15:52 and 10:16:02, the clock has gone on to 10:16:12, and 10:15:11 is 61
  // s before that. "forward exactly a minute" goes from the same 10:16:12 to 10:17:12 and is no
  // step.
  const Case cases[] = {
      {"forwards from 1970", "1970-01-01 00:00:05", 2, "2026-12-14 10:15:42",
       {{t("1970-01-01 00:00:05"), t("1970-01-01 00:01:00")}, {t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")}},
       1},
      {"back a day", "2026-12-14 10:15:42", 3, "2026-12-13 10:16:22",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-13 10:16:22"), t("2026-12-13 10:17:00")}},
       1},
      {"set forward from 1970 before the first scene", "1970-01-01 00:00:05", 0, "2026-12-14 10:15:42",
       {{t("1970-01-01 00:00:05"), t("1970-01-01 00:01:00")}, {t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")}},
       1},
      {"set back a day before the first scene", "2026-12-14 10:15:42", 0, "2026-12-13 10:16:22",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")}, {t("2026-12-13 10:16:22"), t("2026-12-13 10:17:00")}},
       1},
      {"back 61 s", "2026-12-14 10:15:42", 3, "2026-12-14 10:15:11",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-14 10:15:11"), t("2026-12-14 10:16:00")}},
       1},
      {"forward exactly a minute", "2026-12-14 10:15:42", 3, "2026-12-14 10:17:12",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-14 10:17:00"), t("2026-12-14 10:18:00")}},
       0},
      {"a pause of three minutes", "2026-12-14 10:15:42", 1, "",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-14 10:17:00"), t("2026-12-14 10:18:00")},
        {t("2026-12-14 10:18:00"), t("2026-12-14 10:19:00")}},
       0},
      {"a gap of 2 minutes, then forward 61 s", "2026-12-14 10:15:42", 3, "2026-12-14 10:19:13",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-14 10:17:00"), t("2026-12-14 10:18:00")},
        {t("2026-12-14 10:18:00"), t("2026-12-14 10:19:00")},
        {t("2026-12-14 10:19:13"), t("2026-12-14 10:20:00")}},
       1, 120},
      {"a gap of 5 minutes, then back 120 s", "2026-12-14 10:15:42", 3, "2026-12-14 10:19:12",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-14 10:17:00"), t("2026-12-14 10:18:00")},
        {t("2026-12-14 10:18:00"), t("2026-12-14 10:19:00")},
        {t("2026-12-14 10:19:00"), t("2026-12-14 10:20:00")},
        {t("2026-12-14 10:20:00"), t("2026-12-14 10:21:00")},
        {t("2026-12-14 10:21:00"), t("2026-12-14 10:22:00")},
        {t("2026-12-14 10:19:12"), t("2026-12-14 10:20:00")}},
       1, 300},
      {"a gap of 3 minutes, then set to 1970", "2026-12-14 10:15:42", 2, "1970-01-01 00:00:05",
       {{t("2026-12-14 10:15:42"), t("2026-12-14 10:16:00")},
        {t("2026-12-14 10:16:00"), t("2026-12-14 10:17:00")},
        {t("2026-12-14 10:17:00"), t("2026-12-14 10:18:00")},
        {t("2026-12-14 10:18:00"), t("2026-12-14 10:19:00")},
        {t("1970-01-01 00:00:05"), t("1970-01-01 00:01:00")}},
       1, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setNow(c.start);
    ovk::log::CaptureForTest log;
    EventIntervalTimer timer(true);
    std::vector<Interval> reported;
    // Does what a caller does for one scene, asking for a step first. Otherwise the jump from 1970
    // to 2026 would count as tens of millions of passed intervals, and the loop below would report
    // them one by one.
    const auto scene = [&] {
      const ptime now = boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
      if (const std::optional<long long> step = timer.stepAt(now, EventIntervalTimer::Series::scenes)) {
        // Reported with its planned end, even when the clock now stands before that end;
        // restartAfterStep then sets new bounds.
        reported.emplace_back(*timer.lastResetTime, *timer.nextResetTime);
        timer.restartAfterStep(now, *step, EventIntervalTimer::Series::scenes);
      } else if (const long long passed = timer.intervalsPassed(now)) {
        // Kept apart because catchUpTo moves the bounds, and the passed intervals are rebuilt from
        // this end.
        const ptime end = *timer.nextResetTime;
        reported.emplace_back(*timer.lastResetTime, end);
        timer.catchUpTo(now);
        // With the end at 10:16:00 and three intervals passed, the timer must now stand at
        // 10:18:00. The first of the three is the one that was in progress; the loop adds the
        // other two as whole minutes.
        EXPECT_EQ(*timer.lastResetTime, end + boost::posix_time::minutes(passed - 1));
        for (ptime from = end; from < *timer.lastResetTime; from += boost::posix_time::minutes(1))
          reported.emplace_back(from, from + boost::posix_time::minutes(1));
      }
      EXPECT_TRUE(*timer.lastResetTime <= now && now < *timer.nextResetTime) << "the timer is behind at " << now;
    };
    for (int i = 0; i < c.scenesBefore; ++i) {
      // The gap comes just before the last scene, so that scene sees the long pause and the clock
      // is set 10 s after it. The pause must not be counted into the step.
      if (i == c.scenesBefore - 1) clock_.advance(std::chrono::seconds(c.gapSeconds));
      scene();
      clock_.advance(std::chrono::seconds(10));
    }
    // An empty text means no step: the three minutes pass on the clock itself.
    if (*c.setTo)
      setNow(c.setTo);
    else
      clock_.advance(std::chrono::minutes(3));
    // Seven scenes ten seconds apart span 60 s, enough to cross a minute boundary, so the first
    // interval after the move also ends and is reported.
    for (int i = 0; i < 7; ++i) {
      scene();
      clock_.advance(std::chrono::seconds(10));
    }
    EXPECT_EQ(reported, c.expected);
    EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(c.logged));
    if (c.logged) {
      // rfind from position 0 matches at the very start of the line or not at all.
      EXPECT_EQ(log.lines()[0].text.rfind("Wall clock moved ", 0), 0u) << log.lines()[0].text;
    }
  }
}

TEST_F(EventIntervalTimerTest, SwitchingOffAndOnRestartsFromNow) {
  setNow("2026-12-14 10:15:42");
  EventIntervalTimer timer(true);
  timer.setEventIntervalTimer(false);
  EXPECT_FALSE(timer.lastResetTime);
  EXPECT_FALSE(timer.nextResetTime);
  EXPECT_EQ(timer.intervalSeconds, 60) << "kept when switched off";
  EXPECT_TRUE(timer.enabled) << "the flag is the constructor's";
  timer.updateEventIntervalResetTime();
  EXPECT_FALSE(timer.nextResetTime) << "nothing advances while off";

  setNow("2026-12-14 11:00:05");
  timer.setEventIntervalTimer(true);
  EXPECT_EQ(timer.lastResetTime, time_from_string("2026-12-14 11:00:05"));
  // A new first interval of 55 s begins; the 44 minutes spent off belong to no interval.
  EXPECT_EQ(timer.nextResetTime, time_from_string("2026-12-14 11:01:00"));
}

TEST_F(EventIntervalTimerTest, AnOffTimerHasNoIntervalLength) {
  EventIntervalTimer off;
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.intervalSeconds);
  // The length is an empty optional here, and working out an end needs its value.
  EXPECT_THROW(off.initEventIntervalResetTime(), std::bad_optional_access);
  EventIntervalTimer constructedOff(false);
  EXPECT_FALSE(constructedOff.enabled);
  EXPECT_FALSE(constructedOff.nextResetTime);
  // An end set by hand takes the update past the point where it returns quietly for a timer
  // without one, so that it reaches the missing length.
  constructedOff.nextResetTime = time_from_string("2026-12-14 10:00:00");
  EXPECT_THROW(constructedOff.updateEventIntervalResetTime(), std::bad_optional_access);
  constructedOff.setEventIntervalTimer(true);
  EXPECT_EQ(constructedOff.intervalSeconds, 60);
  // Switching on supplies the length but leaves the constructor's flag alone, so enabled does not
  // tell whether the timer is running.
  EXPECT_FALSE(constructedOff.enabled);
}

TEST_F(EventIntervalTimerTest, SpecialTimesStaySpecial) {
  EventIntervalTimer timer;
  // Set by hand because a timer built without arguments has no length, which
  // initEventIntervalResetTime needs.
  timer.intervalSeconds = 60;
  for (const auto special : {boost::date_time::pos_infin, boost::date_time::neg_infin,
                             boost::date_time::not_a_date_time}) {
    timer.initEventIntervalResetTime(ptime(special));
    ASSERT_TRUE(timer.nextResetTime);
    EXPECT_TRUE(timer.nextResetTime->is_special());
    const ptime before = *timer.nextResetTime;
    timer.updateEventIntervalResetTime();
    // is_special holds for all three values, so the kinds are compared one by one to show that
    // adding the interval did not turn one into another.
    EXPECT_EQ(timer.nextResetTime->is_pos_infinity(), before.is_pos_infinity());
    EXPECT_EQ(timer.nextResetTime->is_neg_infinity(), before.is_neg_infinity());
    EXPECT_EQ(timer.nextResetTime->is_not_a_date_time(), before.is_not_a_date_time());
  }
}

}  // namespace
}  // namespace scw
