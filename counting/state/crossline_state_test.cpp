// The crossline counting state as the scenario drives it: the timed reset
// at local midnight, the event intervals from the interval file, and the
// accumulated counts on file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/constants/Constants.h"
#include "counting/history/HistoryReader.h"
#include "counting/state/CountingTime.h"
#include "counting/state/CrosslineCountingState.h"
#include "counting/testing/CountingFixtures.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/Unsaved.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The timed reset at local midnight, in a zone with daylight saving time.

class CrosslineMidnight : public Crossline {
 protected:
  CrosslineMidnight() : Crossline("Europe/Stockholm") { timesFromClock = true; }
};

TEST_F(CrosslineMidnight, ResetsOnceAtEachLocalMidnightAlsoAcrossADaylightSavingChange) {
  // 23:59:00 local on the evening before the clocks go forward (02:00 -> 03:00).
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-03-28 22:59:00")));
  build(lineConfig(1, "leftToRight", 3, true));
  EXPECT_EQ(*scenario->getStateObject().getNextTimedReset(), pt::time_from_string("2026-03-29 00:00:00"));

  ovk::log::CaptureForTest capture;
  auto sceneAt = [&](const char* utcText, bool cross) {
    clock.setSystemTime(systemTimeOf(pt::time_from_string(utcText)));
    if (cross)
      walk(static_cast<int>(scenes.now() / 1000), kEastwards);
    else
      analyze(scenes.frame({}));
    return scenario->getAccumulatedCounts().at("human");
  };
  EXPECT_EQ(sceneAt("2026-03-28 22:59:30", true), 1);   // 23:59:30 local
  EXPECT_EQ(sceneAt("2026-03-28 23:00:05", false), 0);  // 00:00:05 local: reset
  EXPECT_EQ(sceneAt("2026-03-29 01:30:00", true), 1);   // 03:30 summer time: no second reset
  EXPECT_EQ(sceneAt("2026-03-29 21:59:59", false), 1);  // 23:59:59 local
  EXPECT_EQ(sceneAt("2026-03-29 22:00:00", false), 0);  // 00:00:00 local, the next midnight
  EXPECT_EQ(capture.count(LOG_INFO, "Performing timed reset of accumulated counts\n"), 2);
  EXPECT_EQ(*scenario->getStateObject().getNextTimedReset(), pt::time_from_string("2026-03-31 00:00:00"));

  // Reconfigured without the timed reset: disarmed.
  build(lineConfig(1, "leftToRight", 3, false), scenario->takeStateObject());
  EXPECT_FALSE(scenario->getStateObject().getNextTimedReset());
}

// ---------------------------------------------------------------------------
// Event intervals, from the interval file.

TEST_F(Crossline, ReportsEachFinishedEventIntervalWithItsCountsFromTheIntervalFile) {
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-06-01 10:15:00")));
  utcTime = pt::time_from_string("2026-06-01 10:15:00");
  build(lineConfig(1, "leftToRight", 3, false, true));
  const long long start = unixSecondsOf(pt::time_from_string("2026-06-01 10:15:00"));
  walk(1, kEastwards);  // counted at 10:15:10.4
  walk(2, kEastwards);
  EXPECT_FALSE(scenario->getEventInterval(start + 59));

  // The first scene of the next minute closes the interval.
  utcTime += pt::seconds(55);
  analyze(scenes.frame({}));
  const auto interval = scenario->getEventInterval(start + 61);
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->counts, (std::map<std::string, int>{{"human", 2}}));
  EXPECT_EQ(interval->start, start);
  EXPECT_EQ(interval->end, start + 60);
  EXPECT_FALSE(scenario->getEventInterval(start + 62));
  EXPECT_TRUE(fs::exists(real(crosslineCountingIntervalPrefix + "1")));

  // Switched off: no more intervals, the file goes.
  build(lineConfig(1, "leftToRight", 3, false, false), scenario->takeStateObject());
  EXPECT_FALSE(scenario->getEventInterval(start + 600));
  EXPECT_FALSE(fs::exists(real(crosslineCountingIntervalPrefix + "1")));
}

// An interval as the scenario reports it, its times as UTC text.
struct ReportedInterval {
  std::string start, end;
  std::map<std::string, int> counts;
  bool operator==(const ReportedInterval& other) const {
    return start == other.start && end == other.end && counts == other.counts;
  }
};

std::ostream& operator<<(std::ostream& out, const ReportedInterval& reported) {
  out << reported.start << " to " << reported.end << ":";
  for (const auto& [name, count] : reported.counts) out << " " << name << " " << count;
  return out;
}

// A scene every second of the steady clock; a person walks over the line
// every ten seconds and is counted in the fourth scene of its walk. The last
// scenes before the move may each come after a pause of minutes (a gap in
// the scenes, with both clocks running). After a number of scenes the wall
// clock is set (to a time, by a shift, or the scenes pause for three minutes)
// and the scenes go on, as the engine asks: analysis at the clock's time,
// then the interval at the same time. Every person counted is reported in
// exactly one interval, whichever way and how far the clock moved, at which
// moment of the minute and after which gaps; the accumulated counts and the
// history hold every one too. Where a row lists the intervals, they are the
// ones reported: the interval in progress at a step of more than a minute is
// reported at once with what was counted in it, and intervals start again at
// the clock's time; after a gap the intervals of the gap are reported one a
// scene, and a count made in the first scene after it is in the interval of
// the clock, reported after them.
TEST_F(Crossline, EveryCountIsReportedInExactlyOneIntervalWhateverTheClockStep) {
  timesFromClock = true;
  struct Case {
    std::string name;
    std::string start;  // when the scenario is built
    int scenesBefore;   // a second apart, before the clock moves
    std::string setTo;  // the time of the first scene after it; empty: `shift`
    int shift;          // seconds the clock moves by; 0 (and no `setTo`): a pause of three minutes
    int scenesAfter;    // after the move, a second apart
    bool walkAfter;     // people go on walking after the move, then a last scene a minute later
    std::vector<ReportedInterval> expected;  // empty: not compared
    int gap = 0;         // seconds the scenes pause before each of the last `gapScenes` before the move
    int gapScenes = 0;
  };
  const std::map<std::string, int> one{{"human", 1}}, two{{"human", 2}}, three{{"human", 3}}, none{{"human", 0}},
      nothing;
  // Scene 23 counts the third person, two minutes after scene 22; the clock moves a second later.
  const std::vector<ReportedInterval> beforeGapStep = {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", two},
                                                       {"2026-12-14 10:17:00", "2026-12-14 10:18:00", nothing},
                                                       {"2026-12-14 10:18:00", "2026-12-14 10:19:00", one}};
  const auto afterGap = [&](ReportedInterval last) {
    std::vector<ReportedInterval> all = beforeGapStep;
    all.push_back(std::move(last));
    return all;
  };
  std::vector<Case> cases = {
      {"forwards from 1970", "1970-01-01 00:00:05", 30, "2026-12-14 10:15:42", 0, 30, false,
       {{"1970-01-01 00:00:05", "1970-01-01 00:01:00", three}, {"2026-12-14 10:15:42", "2026-12-14 10:16:00", none}}},
      {"back a day", "2026-12-14 10:16:05", 30, "2026-12-13 10:16:40", 0, 30, false,
       {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", three}, {"2026-12-13 10:16:40", "2026-12-13 10:17:00", none}}},
      {"back 120 s, into the slot of the interval's bucket", "2026-12-14 10:16:05", 30, "2026-12-14 10:14:36", 0, 30,
       false,
       {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", three}, {"2026-12-14 10:14:36", "2026-12-14 10:15:00", none}}},
      {"forward 2 minutes, into the slot of the interval's bucket", "2026-12-14 10:16:05", 30, "2026-12-14 10:18:36", 0,
       30, false,
       {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", three}, {"2026-12-14 10:18:36", "2026-12-14 10:19:00", none}}},
      {"forward 61 s", "2026-12-14 10:16:05", 30, "2026-12-14 10:17:37", 0, 30, false,
       {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", three}, {"2026-12-14 10:17:37", "2026-12-14 10:18:00", none}}},
      {"a pause of three minutes", "2026-12-14 10:16:05", 30, "", 0, 30, false,
       {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", three},
        {"2026-12-14 10:17:00", "2026-12-14 10:18:00", nothing},
        {"2026-12-14 10:18:00", "2026-12-14 10:19:00", nothing},
        {"2026-12-14 10:19:00", "2026-12-14 10:20:00", none}}},
      {"set forward from 1970 before the first scene", "1970-01-01 00:00:05", 0, "2026-12-14 10:15:42", 0, 30, false,
       {{"1970-01-01 00:00:05", "1970-01-01 00:01:00", nothing}, {"2026-12-14 10:15:42", "2026-12-14 10:16:00", none}}},
      {"set back a day before the first scene", "2026-12-14 10:16:05", 0, "2026-12-13 10:16:40", 0, 30, false,
       {{"2026-12-14 10:16:05", "2026-12-14 10:17:00", nothing}, {"2026-12-13 10:16:40", "2026-12-13 10:17:00", none}}},
      {"a gap of 2 minutes, then forward 61 s", "2026-12-14 10:16:05", 24, "", 61, 30, false,
       afterGap({"2026-12-14 10:19:31", "2026-12-14 10:20:00", none}), 120, 1},
      {"a gap of 2 minutes, then back 120 s", "2026-12-14 10:16:05", 24, "", -120, 40, false,
       afterGap({"2026-12-14 10:16:30", "2026-12-14 10:17:00", none}), 120, 1},
      {"a gap of 2 minutes, then set to 1970", "2026-12-14 10:16:05", 24, "1970-01-01 00:00:05", 0, 60, false,
       afterGap({"1970-01-01 00:00:05", "1970-01-01 00:01:00", none}), 120, 1},
      {"gaps of 90 s before each of the last 30 scenes, no step", "2026-12-14 10:16:05", 60, "", 0, 30, false, {},
       90, 30},
  };
  // People walking all along; the clock moves a second after the scene of
  // 10:17:05, :30 or :59, and the scenes go on for 100 s, then once more a
  // minute later.
  for (int seconds : {1, 30, 59, 60, 61, 100, 120, 3600}) {
    for (int sign : {-1, 1}) {
      for (int moment : {5, 30, 59}) {
        cases.push_back({(sign < 0 ? "back " : "forward ") + std::to_string(seconds) + " s at second " +
                             std::to_string(moment) + " of the minute",
                         "2026-12-14 10:16:00", 60 + moment, "", sign * seconds, 100, true, {}});
      }
    }
  }
  // A move of up to a minute, or of more, a second after a gap of 2 to 5
  // minutes before the last count.
  for (int seconds : {30, 60, 61, 120, 3600}) {
    for (int sign : {-1, 1}) {
      for (int gap : {125, 295}) {
        cases.push_back({(sign < 0 ? "back " : "forward ") + std::to_string(seconds) + " s a second after a gap of " +
                             std::to_string(gap) + " s",
                         "2026-12-14 10:16:00", 64, "", sign * seconds, 100, true, {}, gap, 1});
      }
    }
  }
  const auto text = [](std::uint32_t seconds) {
    std::string iso = pt::to_iso_extended_string(pt::from_time_t(seconds));
    iso[10] = ' ';
    return iso;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {objectCountingIntervalPath, objectCountingHistoryPath, accumulatedCountsPath})
      fs::remove_all(real(path));
    clock.setSystemTime(systemTimeOf(pt::time_from_string(c.start)));
    scenes = Walk();
    build(lineConfig(1, "leftToRight", 3, false, true));
    std::vector<ReportedInterval> reported;
    int counted = 0;
    // Person n walks in scenes 10n + 1 to 10n + 6 and is counted in the fourth.
    int scene = 0;
    const auto next = [&](bool walking) {
      const int index = scene++;
      const auto step = static_cast<std::size_t>(index % 10);
      std::vector<std::tuple<int, float, float>> places;
      if (walking && step < kEastwards.size()) places.emplace_back(index / 10 + 1, kEastwards[step], 0.0f);
      for (const CountSceneObject& result : analyze(scenes.frame(places)))
        counted += result.alarmDetectionState.isAlarming() ? 1 : 0;
      const auto seconds = std::chrono::system_clock::to_time_t(ovk::clock::systemNow());
      if (const auto interval = scenario->getEventInterval(seconds))
        reported.push_back({text(interval->start), text(interval->end), interval->counts});
    };
    for (int i = 0; i < c.scenesBefore; ++i) {
      clock.advance(std::chrono::seconds(1));
      if (i >= c.scenesBefore - c.gapScenes) clock.advance(std::chrono::seconds(c.gap));
      next(true);
    }
    clock.advance(std::chrono::seconds(1));
    if (!c.setTo.empty())
      clock.setSystemTime(systemTimeOf(pt::time_from_string(c.setTo)));
    else if (c.shift != 0)
      clock.setSystemTime(ovk::clock::systemNow() + std::chrono::seconds(c.shift));
    else
      clock.advance(std::chrono::minutes(3));
    next(c.walkAfter);
    for (int i = 1; i < c.scenesAfter; ++i) {
      clock.advance(std::chrono::seconds(1));
      next(c.walkAfter);
    }
    if (c.walkAfter) {
      // A minute without scenes; the next one reports the interval of the last count.
      clock.advance(std::chrono::seconds(61));
      next(false);
    }

    int inIntervals = 0;
    for (const ReportedInterval& interval : reported)
      if (interval.counts.count("human")) inIntervals += interval.counts.at("human");
    EXPECT_EQ(inIntervals, counted) << "reported in intervals of " << counted << " counted";
    EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), counted);
    // A day and two hours either side of the start.
    const auto from =
        static_cast<unsigned long>(std::max<std::int64_t>(0, unixSecondsOf(pt::time_from_string(c.start)) - 93600));
    const std::optional<PublicCrosslineCountingEntry> history =
        CrosslineHistoryReader(1, {}, crosslineCountingHistoryPrefix, 3360, 900).getBuckets(from, from + 187200);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->counts.count("human") ? static_cast<int>(history->counts.at("human")) : 0, counted);
    if (!c.expected.empty()) {
      EXPECT_EQ(reported, c.expected);
    }
    scenario.reset();
  }
}

TEST_F(Crossline, SwitchingEventIntervalsOnKeepsTheCountsAndStartsTheIntervalFile) {
  build(lineConfig(1));
  walk(1, kEastwards);
  EXPECT_FALSE(scenario->getStateObject().hasEventIntervalWriter());
  EXPECT_FALSE(fs::exists(real(crosslineCountingIntervalPrefix + "1")));

  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-06-01 10:15:30")));
  build(lineConfig(1, "leftToRight", 3, false, true), scenario->takeStateObject());
  EXPECT_TRUE(scenario->getStateObject().hasEventIntervalWriter());
  EXPECT_TRUE(fs::exists(real(crosslineCountingIntervalPrefix + "1")));
  EXPECT_EQ(*scenario->getStateObject().getEventIntervalTimer().nextResetTime,
            pt::time_from_string("2026-06-01 10:16:00"));
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 1);
  EXPECT_TRUE(fs::exists(real(crosslineCountingHistoryPrefix + "1")));
}

TEST_F(Crossline, NewClassesReachTheHistoryFromTheCurrentBucketOn) {
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-06-01 10:00:00")));
  utcTime = pt::time_from_string("2026-06-01 10:00:00");
  build(lineConfig(1, "leftToRight", 3, false, false, {"human"}));
  build(lineConfig(1, "leftToRight", 3, false, false, {"human", "car"}), scenario->takeStateObject());
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"car", 0}, {"human", 0}}));
  for (float x : kEastwards) analyze(scenes.frame({{1, x, 0.0f}}, {{"car", 0.9f}}));
  clock.advance(std::chrono::seconds(1000));
  utcTime += pt::seconds(1000);  // a scene in the next bucket closes this one
  analyze(scenes.frame({}));

  CrosslineHistoryReader reader(1, {}, crosslineCountingHistoryPrefix, 3360, 900);
  const long long start = unixSecondsOf(pt::time_from_string("2026-06-01 10:00:00"));
  const auto entries = reader.getFromInterval(start, start + 900, ObjectCountingHistory::Resolution::fifteenMinutes);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().counts, (std::map<std::string, std::uint32_t>{{"car", 1}, {"human", 0}}));
}

// A camera without subclasses counts "human" and "vehicle"; the vehicles are
// stored under "vehicle_other" and read back from there.
TEST_F(Crossline, VehiclesCountedWithoutSubclassesReachTheIntervalAndTheHistory) {
  const pt::ptime start = pt::time_from_string("2026-06-01 10:15:00");
  clock.setSystemTime(systemTimeOf(start));
  utcTime = start;
  build(lineConfig(1, "leftToRight", 3, false, true, {"human", "vehicle"}), std::nullopt, false);
  walk(1, kEastwards);
  for (int id : {2, 3})
    for (float x : kEastwards) analyze(scenes.frame({{id, x, 0.0f}}, {{"vehicle", 0.9f}}));
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 1}, {"vehicle", 2}}));

  utcTime += pt::seconds(55);  // the first scene of the next minute closes the interval
  analyze(scenes.frame({}));
  const long long seconds = unixSecondsOf(start);
  const auto interval = scenario->getEventInterval(seconds + 61);
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->counts, (std::map<std::string, int>{{"human", 1}, {"vehicle_other", 2}}));

  clock.advance(std::chrono::seconds(1000));
  utcTime += pt::seconds(1000);  // and one in the next quarter the history bucket
  analyze(scenes.frame({}));
  const auto quarters = CrosslineHistoryReader(1, {}, crosslineCountingHistoryPrefix, 3360, 900)
                            .getFromInterval(seconds, seconds + 900, ObjectCountingHistory::Resolution::fifteenMinutes);
  ASSERT_EQ(quarters.size(), 1u);
  EXPECT_EQ(quarters[0].counts, (std::map<std::string, std::uint32_t>{{"human", 1}, {"vehicle_other", 2}}));

  // Reconfigured for vehicles alone, then for both again: the vehicles' count stays.
  build(lineConfig(1, "leftToRight", 3, false, true, {"vehicle"}), scenario->takeStateObject(), false);
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"vehicle", 2}}));
  build(lineConfig(1, "leftToRight", 3, false, true, {"human", "vehicle"}), scenario->takeStateObject(), false);
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 2}}));
}

TEST_F(Crossline, AnIntervalFileThatCannotBeRemovedIsLoggedAndTheScenarioIsBuilt) {
  build(lineConfig(1, "leftToRight", 3, false, true));
  // Someone put a link where the interval folder was: nothing is removed through it.
  const fs::path folder = real(objectCountingIntervalPath);
  fs::rename(folder, real("/tmp/elsewhere"));
  fs::create_directory_symlink(real("/tmp/elsewhere"), folder);
  ovk::log::CaptureForTest capture;
  build(lineConfig(1, "leftToRight", 3, false, false), scenario->takeStateObject());
  EXPECT_FALSE(scenario->getStateObject().hasEventIntervalWriter());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_EQ(lines[0].text.rfind("Failed to remove event interval file of scenario 1: ", 0), 0u) << lines[0].text;
  EXPECT_TRUE(fs::exists(real("/tmp/elsewhere/crossline_counting_interval_1")));
}

// ---------------------------------------------------------------------------
// The accumulation file.

class CrosslineFiles : public Crossline {
 protected:
  std::string accumulationFile(int id) const {
    return real(CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, id)).string();
  }
  std::string rawText(int id) const {
    std::ifstream in(accumulationFile(id));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The counts alone: without the setup and the day it names, which the clock sets (dayOnFile).
  std::string fileText(int id) const { return countsOnFile(root, id).value_or(""); }
  std::uint32_t dayOnFile(int id) const {
    std::string problem;
    const auto file = CrosslineCounting::parseAccumulatedCounts(rawText(id), problem);
    return file ? file->day : 0;
  }
  // Runs `work` in a child that is then killed with SIGKILL, as a crash would
  // end it; returns what went wrong, empty when `work` returned 0 and the
  // kill ended the child.
  std::string runThenKill(const std::function<int()>& work) {
    int ready[2];
    if (::pipe(ready) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    if (child == 0) {
      ::close(ready[0]);
      const int failed = work();
      if (failed != 0) ::_exit(failed);
      const char done = 'p';
      if (::write(ready[1], &done, 1) != 1) ::_exit(99);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    const bool signalled = ::read(ready[0], &done, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!signalled) return "the child ended with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (!WIFSIGNALED(status)) return "the child was not killed";
    return "";
  }
};

// A changed count is on file at once after a quiet time, then at most once
// per save period while counting goes on; unchanged counts are not written
// again; destruction writes the last ones.
TEST_F(CrosslineFiles, ChangedCountsAreSavedWithinTheSavePeriodAndUnchangedOnesNeverAgain) {
  const auto period = CrosslineCountingScenarioStateObject::countsSavePeriod;
  build(lineConfig(3));
  walk(1, kEastwards);
  EXPECT_EQ(fileText(3), R"({"human":1})");

  walk(2, kEastwards);
  EXPECT_EQ(fileText(3), R"({"human":1})");  // within the period of the last write
  clock.advance(period);
  analyze(scenes.frame({}));
  EXPECT_EQ(fileText(3), R"({"human":2})");

  // Nothing changed: neither a scene nor the saver writes again.
  fs::remove(accumulationFile(3));
  clock.advance(period * 2);
  analyze(scenes.frame({}));
  ASSERT_TRUE(CrosslineCountingScenarioStateObject::saveDueCountsNowForTest());
  EXPECT_FALSE(fs::exists(accumulationFile(3)));

  // A reset removes the file; the next save point writes zeros.
  walk(3, kEastwards);
  scenario->getStateObject().resetAccumulatedCounts();
  EXPECT_FALSE(fs::exists(accumulationFile(3)));
  clock.advance(period);
  analyze(scenes.frame({}));
  EXPECT_EQ(fileText(3), R"({"human":0})");

  walk(4, kEastwards);
  scenario.reset();
  EXPECT_EQ(fileText(3), R"({"human":1})");
}

TEST_F(CrosslineFiles, StoredCountsAreReadBackForTheConfiguredClasses) {
  root.writeFile(CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, 3),
                 R"({"human":12,"vehicle":3,"animal":4})");
  build(lineConfig(3, "leftToRight", 3, false, false, {"human", "car"}), std::nullopt, false);
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 12}, {"vehicle", 3}}));
  scenario.reset();
  EXPECT_EQ(fileText(3), R"({"human":12,"vehicle":3})");

  build(lineConfig(3, "leftToRight", 3, false, false, {"human"}), std::nullopt, false);
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 12}}));
}

// Under the timed reset, counts on file of a day before today are the zeros
// of the reset that came between, due to be written; counts naming no day
// are today's, on file with it at once; any other file is read as it is,
// and left as it is.
TEST_F(CrosslineFiles, UnderTheTimedResetCountsOfAnEarlierDayReadAsZeros) {
  struct Case {
    const char* name;
    const char* text;
    bool timedReset;
    int read;
    bool writtenWithToday = false;
  };
  const Case cases[] = {
      {"an earlier day", R"({"day":20261217,"human":24})", true, 0, true},
      {"the end of last year", R"({"day":20251231,"human":24})", true, 0, true},
      {"today", R"({"day":20261218,"human":24})", true, 24},
      {"no day (an earlier version's, or kept without the timed reset)", R"({"human":24})", true, 24, true},
      {"a later day (the clock set back)", R"({"day":20261219,"human":24})", true, 24},
      {"an earlier day, without the timed reset", R"({"day":20261217,"human":24})", false, 24},
  };
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-12-18 10:00:00")));
  const std::string zeroed =
      "Accumulated counts of scenario 3 on file are of an earlier day: the timed reset since starts them from zero\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, 3), c.text);
    ovk::log::CaptureForTest capture;
    build(lineConfig(3, "leftToRight", 3, c.timedReset));
    EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", c.read}}));
    EXPECT_EQ(capture.count(LOG_INFO, zeroed), c.read == 0 ? 1 : 0);
    ASSERT_TRUE(CrosslineCountingScenarioStateObject::saveDueCountsNowForTest());
    if (c.writtenWithToday) {
      EXPECT_EQ(fileText(3), "{\"human\":" + std::to_string(c.read) + "}");
      EXPECT_EQ(dayOnFile(3), 20261218u);
    } else {
      EXPECT_EQ(rawText(3), c.text) << "not due: nothing changed";
    }
    scenario.reset();
  }
}

// A timed reset answered is kept across a kill or a stop, also when its
// zeros never reached the disk (the counts folder refused from before
// midnight, or from after a save between midnight and the reset's scene):
// the next start reads the counts of the day before as those zeros. Counts
// answered as the timed reset is switched on, quiet since the day before,
// are kept across a kill: the switch put their day on file.
TEST_F(CrosslineFiles, AnAnsweredTimedResetIsKeptAcrossAKillOrAStop) {
  timesFromClock = true;
  const auto period = CrosslineCountingScenarioStateObject::countsSavePeriod;
  const fs::path folder = real(accumulatedCountsPath);
  const fs::path away = folder.string() + ".away";
  // Nothing can be written or deleted in a folder that became a file.
  const auto refuse = [&] {
    fs::rename(folder, away);
    std::ofstream(folder.string()).put('x');
  };
  struct Row {
    const char* name;
    bool savedAfterMidnight;  // refused only after that save
    bool stop;                // the stop's last write fails, else a kill
    const char* switchedOnAt = nullptr;  // counted without the timed reset, switched on then; no refusal
    int kept = 0;                        // read at the next start
  };
  const Row rows[] = {
      {"refused, then a kill", false, false},
      {"refused, then a stop whose last write fails", false, true},
      {"saved after midnight before the reset's scene, refused, then a kill", true, false},
      {"switched on after midnight, then a kill", false, false, "2026-12-18 00:00:10", 2},
      {"switched on two days later, then a kill", false, false, "2026-12-20 10:00:00", 2}};
  const std::string zeroed =
      "Accumulated counts of scenario 3 on file are of an earlier day: the timed reset since starts them from zero\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder);
    fs::remove_all(away);
    clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-12-17 23:59:50")));
    const pt::ptime switchedOn = pt::time_from_string(row.switchedOnAt ? row.switchedOnAt : "2026-12-18 00:00:01");
    const std::string failure = runThenKill([&] {
      if (row.switchedOnAt) {
        build(lineConfig(3));
        walk(1, kEastwards);
        walk(2, kEastwards);
        clock.advance(period);
        if (!CrosslineCountingScenarioStateObject::saveDueCountsNowForTest()) return 3;
        if (fileText(3) != R"({"human":2})") return 4;
        clock.setSystemTime(systemTimeOf(switchedOn));
        build(lineConfig(3, "leftToRight", 3, true), scenario->takeStateObject());
        return scenario->getAccumulatedCounts().at("human") == 2 ? 0 : 5;
      }
      build(lineConfig(3, "leftToRight", 3, true));
      walk(1, kEastwards);
      walk(2, kEastwards);  // within the save period
      if (!row.savedAfterMidnight) refuse();
      clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-12-18 00:00:01")));
      clock.advance(period);
      if (row.savedAfterMidnight) {
        if (!CrosslineCountingScenarioStateObject::saveDueCountsNowForTest()) return 3;
        if (fileText(3) != R"({"human":2})") return 4;
        refuse();
      }
      walk(3, kEastwards);  // the reset at its first scene, then a count
      if (scenario->getAccumulatedCounts().at("human") != 1) return 5;
      if (row.stop) {
        scenario.reset();
        CrosslineCounting::saveLeftCountsAtStop();
        if (ovk::unsaved::list().empty()) return 6;
      }
      return 0;
    });
    ASSERT_EQ(failure, "");
    if (!row.switchedOnAt) {
      fs::remove(folder);
      fs::rename(away, folder);
    }
    const pt::ptime restart = switchedOn + pt::minutes(10);
    clock.setSystemTime(systemTimeOf(restart));
    ovk::log::CaptureForTest capture;
    build(lineConfig(3, "leftToRight", 3, true));
    EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", row.kept}}));
    EXPECT_EQ(capture.count(LOG_INFO, zeroed), row.kept == 0 ? 1 : 0);
    scenario.reset();
    EXPECT_EQ(fileText(3), "{\"human\":" + std::to_string(row.kept) + "}");
    EXPECT_EQ(dayOnFile(3), dayNumberOf(restart.date()));
  }
}

// The day a file names is that of its counts: under the timed reset, counts
// saved after midnight before the reset are the day before's, and the zeros
// of the reset today's; without it, none.
TEST_F(CrosslineFiles, AFileNamesTheDayOfItsCounts) {
  timesFromClock = true;
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-12-17 23:59:50")));
  build(lineConfig(3, "leftToRight", 3, true));
  walk(1, kEastwards);
  EXPECT_EQ(dayOnFile(3), 20261217u);
  walk(2, kEastwards);  // within the save period
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-12-18 00:00:01")));
  clock.advance(CrosslineCountingScenarioStateObject::countsSavePeriod);
  ASSERT_TRUE(CrosslineCountingScenarioStateObject::saveDueCountsNowForTest());
  EXPECT_EQ(fileText(3), R"({"human":2})");
  EXPECT_EQ(dayOnFile(3), 20261217u) << "counted before midnight";
  // A reconfiguration before the reset's scene makes the reset, never moves it to the next midnight.
  build(lineConfig(3, "leftToRight", 3, true), scenario->takeStateObject());
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 0);
  clock.advance(CrosslineCountingScenarioStateObject::countsSavePeriod);
  analyze(scenes.frame({}));
  EXPECT_EQ(fileText(3), R"({"human":0})");
  EXPECT_EQ(dayOnFile(3), 20261218u);

  build(lineConfig(3), scenario->takeStateObject());
  walk(3, kEastwards);
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-12-19 00:00:01")));
  scenario.reset();
  EXPECT_EQ(fileText(3), R"({"human":1})");
  EXPECT_EQ(dayOnFile(3), 0u);
}

TEST_F(CrosslineFiles, AnUnusableFileIsLoggedAndCountingStartsFromZero) {
  const std::string path = CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, 3);
  struct Case {
    const char* name;
    std::string content;  // none: a folder stands at the path
    const char* problem;
  };
  for (const Case& c : {Case{"empty", "", "not a JSON object"}, Case{"not JSON", "{human:", "not a JSON object"},
                        Case{"array", "[1]", "not a JSON object"},
                        Case{"string value", R"({"human":"12"})", "a count is not an integer"},
                        Case{"fraction", R"({"human":1.5})", "a count is not an integer"},
                        Case{"beyond int", R"({"human":2147483648})", "a count is not an integer"},
                        Case{"negative", R"({"human":-5})", "a count is negative"},
                        Case{"a folder", "", "not a regular file"},
                        Case{"a FIFO, which must not block", "", "not a regular file"},
                        Case{"a link", "", "the file cannot be read"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real(path));
    const std::string name = c.name;
    if (name == "a folder") {
      fs::create_directories(real(path));
    } else if (name.rfind("a FIFO", 0) == 0) {
      fs::create_directories(real(path).parent_path());
      ASSERT_EQ(::mkfifo(real(path).c_str(), 0644), 0);
    } else if (name == "a link") {
      root.writeFile("/var/counts.json", R"({"human":12})");
      fs::create_directories(real(path).parent_path());
      fs::create_symlink(real("/var/counts.json"), real(path));
    } else {
      root.writeFile(path, c.content);
    }
    ovk::log::CaptureForTest capture;
    build(lineConfig(3));
    EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 0}}));
    EXPECT_EQ(capture.count(LOG_WARNING, std::string("Accumulated counts of scenario 3 not read (") + c.problem +
                                             "): counting starts from zero\n"),
              1);
    fs::remove_all(real(path));
    scenario.reset();
  }
}

// Every member of the counts file written and read back across its range:
// the day as every local date a clock gives (before 1970 in a zone west of
// UTC), the days a file can name before, at and after today, days that are
// no date, and the counts at their bounds; the timed reset on and off. A
// start reads what is on file, the stop writes it, the next start reads that:
// nothing answered is lost, and nothing from before a reset that came due
// between is answered.
TEST_F(CrosslineFiles, EveryMemberOfTheFileIsWrittenAndReadBackAcrossItsRange) {
  struct Row {
    const char* name;
    const char* zone;
    const char* at;  // UTC, of the start reading the file laid down
    std::string text;
    bool timedReset;
    int read;
    std::uint32_t day;    // on file after the stop
    const char* laterAt;  // UTC, of the next start
    int readLater;
    bool unusableDay = false;
  };
  const char* today = "2026-12-18 10:00:00";
  const std::string counts = R"("human":24)";
  const auto named = [&counts](const std::string& day) { return "{\"day\":" + day + "," + counts + "}"; };
  const std::string noDay = "{" + counts + "}";
  const Row rows[] = {
      // The day from the clock: the file names none, as an earlier version's.
      {"the epoch in New York, 1969-12-31", "America/New_York", "1970-01-01 00:00:30", noDay, true, 24, 19691231,
       "1970-01-01 04:59:59", 24},
      {"the same, the next start after the local midnight", "America/New_York", "1970-01-01 00:00:30", noDay, true,
       24, 19691231, "1970-01-01 05:00:01", 0},
      {"the epoch in Los Angeles, without the timed reset", "America/Los_Angeles", "1970-01-01 05:00:00", noDay,
       false, 24, 0, "1970-01-02 09:00:00", 24},
      {"the epoch in Tokyo, 1970-01-01", "Asia/Tokyo", "1970-01-01 00:00:30", noDay, true, 24, 19700101,
       "1970-01-01 14:59:59", 24},
      // The first and last days a 32-bit clock, as the camera's, can read.
      {"1901-12-14", "UTC", "1901-12-14 00:00:00", noDay, true, 24, 19011214, "1901-12-14 23:59:59", 24},
      {"2038-01-18, then the next day", "UTC", "2038-01-18 12:00:00", noDay, true, 24, 20380118,
       "2038-01-19 00:00:00", 0},
      // The day a file names, today 2026-12-18.
      {"1900-01-01", "UTC", today, named("19000101"), true, 0, 20261218, today, 0},
      {"1900-01-01, without the timed reset", "UTC", today, named("19000101"), false, 24, 0, today, 24},
      {"the first day of the calendar", "UTC", today, named("14000101"), true, 0, 20261218, today, 0},
      {"1969-12-31", "UTC", today, named("19691231"), true, 0, 20261218, today, 0},
      {"1969-12-31, without the timed reset", "UTC", today, named("19691231"), false, 24, 0, today, 24},
      {"the day before", "UTC", today, named("20261217"), true, 0, 20261218, today, 0},
      {"the day before, without the timed reset", "UTC", today, named("20261217"), false, 24, 0, today, 24},
      {"today", "UTC", today, named("20261218"), true, 24, 20261218, today, 24},
      {"today, the next start after midnight", "UTC", today, named("20261218"), true, 24, 20261218,
       "2026-12-19 00:00:01", 0},
      {"today, without the timed reset, the next start after midnight", "UTC", today, named("20261218"), false, 24,
       0, "2026-12-19 00:00:01", 24},
      {"the day after (the clock set back)", "UTC", today, named("20261219"), true, 24, 20261218, today, 24},
      {"the last day of the calendar", "UTC", today, named("99991231"), true, 24, 20261218, today, 24},
      {"the last day, without the timed reset", "UTC", today, named("99991231"), false, 24, 0, today, 24},
      // Days that are no date: the counts read as they are.
      {"no date", "UTC", today, named("20261131"), true, 24, 20261218, today, 24, true},
      {"zero", "UTC", today, named("0"), false, 24, 0, today, 24, true},
      {"before the calendar", "UTC", today, named("13991231"), true, 24, 20261218, today, 24, true},
      {"after the calendar", "UTC", today, named("100000101"), false, 24, 0, today, 24, true},
      {"text", "UTC", today, named(R"("20261218")"), true, 24, 20261218, today, 24, true},
      {"a fraction", "UTC", today, named("20261218.5"), false, 24, 0, today, 24, true},
      // The counts at their bounds.
      {"the top of the range", "UTC", today, R"({"day":20261218,"human":2147483647})", true, 2147483647, 20261218,
       today, 2147483647},
      {"zero counts", "UTC", today, R"({"human":0})", false, 0, 0, today, 0},
  };
  const std::string path = CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, 3);
  const std::string unusable = "Accumulated counts of scenario 3 name no usable day: read as they are\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const struct ZoneRead {
      ~ZoneRead() { ::tzset(); }
    } rereadZone;
    const ovk::testing::ScopedEnv zone("TZ", row.zone);
    ::tzset();
    root.writeFile(path, row.text);
    clock.setSystemTime(systemTimeOf(pt::time_from_string(row.at)));
    ovk::log::CaptureForTest capture;
    build(lineConfig(3, "leftToRight", 3, row.timedReset));
    EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", row.read}}));
    EXPECT_EQ(capture.count(LOG_WARNING, unusable), row.unusableDay ? 1 : 0);
    scenario.reset();
    EXPECT_EQ(fileText(3), "{\"human\":" + std::to_string(row.read) + "}");
    EXPECT_EQ(dayOnFile(3), row.day);
    clock.setSystemTime(systemTimeOf(pt::time_from_string(row.laterAt)));
    build(lineConfig(3, "leftToRight", 3, row.timedReset));
    EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", row.readLater}}));
    scenario.reset();
    fs::remove(real(path));
  }
}

TEST_F(CrosslineFiles, ACountAtTheTopOfItsRangeStaysThere) {
  root.writeFile(CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, 3),
                 R"({"human":2147483647})");
  build(lineConfig(3));
  walk(1, kEastwards);
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 2147483647);
  scenario.reset();
  EXPECT_EQ(fileText(3), R"({"human":2147483647})");
}

// A save that fails (a full disk, say) is tried again each save period,
// logged once however long the refusal lasts, and the counts are on file at
// the first try that succeeds; a later refusal is logged again.
TEST_F(CrosslineFiles, AFailedSaveIsTriedAgainEachPeriodAndLoggedOncePerSpell) {
  const auto period = CrosslineCountingScenarioStateObject::countsSavePeriod;
  const std::string path = CrosslineCounting::getAccumulationFilePath(crosslineCountingAccumulationPrefix, 3);
  const std::string unsaved = "the accumulated counts of scenario 3";
  const auto reported = [&] {
    const std::vector<std::string> marked = ovk::unsaved::list();
    return std::count(marked.begin(), marked.end(), unsaved) == 1;
  };
  build(lineConfig(3));
  ovk::log::CaptureForTest capture;
  const auto failures = [&] {
    return capture.count(LOG_WARNING, "Failed to persist accumulated counts for scenario 3\n");
  };
  for (int spell : {1, 2}) {
    SCOPED_TRACE("spell " + std::to_string(spell));
    // A folder with something in it stands where the file goes.
    fs::remove(real(path));
    root.writeFile(path + "/inside", "x");
    walk(spell, kEastwards);
    // Longer than a minute of tries.
    for (int tries = 0; tries < 21; ++tries) {
      clock.advance(period);
      analyze(scenes.frame({}));
    }
    EXPECT_EQ(failures(), spell);
    const std::vector<ovk::log::Line> lines = capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const ovk::log::Line& line) {
                              return line.text.rfind("Could not write file ", 0) == 0;
                            }),
              spell);
    EXPECT_TRUE(reported()) << "a stop now would say they are not saved";
    fs::remove_all(real(path));
    clock.advance(period);
    analyze(scenes.frame({}));
    EXPECT_EQ(fileText(3), R"({"human":)" + std::to_string(spell) + "}");
    EXPECT_FALSE(reported());
    EXPECT_EQ(failures(), spell);
  }
}

// A process that has run out of descriptors (a leak elsewhere) still keeps
// its counts at the last write: a descriptor is held for it.
TEST_F(CrosslineFiles, TheLastWriteKeepsTheCountsWhenNoDescriptorIsLeft) {
  // The way through once with descriptors to spare: the sanitizers check a
  // call the first time they meet it, with descriptors of their own.
  build(lineConfig(3));
  scenario.reset();
  build(lineConfig(3));
  walk(1, kEastwards);
  walk(2, kEastwards);  // within the save period: not written yet
  ASSERT_EQ(fileText(3), R"({"human":1})");
  {
    ovk::testing::NoDescriptorLeft none;
    ASSERT_TRUE(none.exhausted());
    scenario.reset();
  }
  EXPECT_EQ(fileText(3), R"({"human":2})");
}

// A count followed by no scene at all (the camera on another preset, the
// detector stopped) is on file within the save period: the process killed a
// moment later keeps it, and its next start counts on from there.
TEST_F(CrosslineFiles, ACountFollowedByNoSceneIsOnFileWhenTheProcessIsKilledSecondsLater) {
  const auto period = CrosslineCountingScenarioStateObject::countsSavePeriod;
  const std::string failure = runThenKill([this, period] {
    build(lineConfig(3));
    walk(1, kEastwards);
    walk(2, kEastwards);  // within the period of the first write
    if (fileText(3) != R"({"human":1})") return 2;
    clock.advance(period - std::chrono::seconds(1));
    if (!CrosslineCountingScenarioStateObject::saveDueCountsNowForTest()) return 3;
    if (fileText(3) != R"({"human":1})") return 4;  // not due yet
    clock.advance(std::chrono::seconds(1));
    if (!CrosslineCountingScenarioStateObject::saveDueCountsNowForTest()) return 3;
    return 0;
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(fileText(3), R"({"human":2})");
  build(lineConfig(3));
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 2);
}

TEST_F(CrosslineFiles, AKilledProcessLeavesAtLeastTheCountsOfItsLastSavePoint) {
  const std::string failure = runThenKill([this] {
    build(lineConfig(3));
    walk(1, kEastwards);
    walk(2, kEastwards);
    clock.advance(CrosslineCountingScenarioStateObject::countsSavePeriod);
    analyze(scenes.frame({}));
    walk(3, kEastwards);  // after the save point: may be lost
    return 0;
  });
  ASSERT_EQ(failure, "");

  build(lineConfig(3));
  EXPECT_GE(scenario->getAccumulatedCounts().at("human"), 2);
}

// A state that outlives the saver's own static (one held by another static,
// destroyed after it at exit) still saves and frees safely: the states keep
// the saver alive.
std::optional<CrosslineCountingScenarioStateObject> stateDestroyedAtExit;

TEST_F(CrosslineFiles, AStateDestroyedAtExitAfterTheSaverStillSavesItsCounts) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    build(lineConfig(3));
    walk(1, kEastwards);
    walk(2, kEastwards);  // not saved before the exit
    stateDestroyedAtExit.emplace(scenario->takeStateObject());
    scenario.reset();
    // Static objects end in the reverse order of their making: the saver,
    // made after stateDestroyedAtExit, ends first.
    std::exit(0);
  }
  // A saver used after its end may as well hang the exit as crash it.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the exit hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fileText(3), R"({"human":2})");
}

}  // namespace
}  // namespace scw
