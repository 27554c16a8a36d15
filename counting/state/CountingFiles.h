// The history files a counting state keeps, set up as the scenario engine
// sets them up: the long-term history (3360 buckets of 900 s, five weeks)
// and, while event intervals are on, the event-interval file (2 buckets of
// 60 s). A file that cannot be set up is logged and left out: the scenario
// still counts, without it, and tries again (SetupRetry). Each file is the
// setup's: one another setup of the scenario left is made anew.
//
//   auto history = makeCrosslineHistoryWriter(3, {"human"}, setup);
//   auto interval = makeCrosslineEventIntervalWriter(3, {"human"}, config.eventInterval.enabled, setup);
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "counting/history/HistoryWriter.h"
#include "counting/history/ScenarioSetup.h"
#include "ovk/sys/Clock.h"

namespace scw {

constexpr unsigned int kHistoryBuckets = 3360;
constexpr unsigned int kHistoryBucketSeconds = 900;
constexpr unsigned int kIntervalBuckets = 2;
constexpr unsigned int kIntervalBucketSeconds = 60;

// A failure is logged unless `again` (a retry of one logged already).
std::optional<CrosslineHistoryWriter> makeCrosslineHistoryWriter(int id, const std::set<std::string>& classes,
                                                                 const ScenarioSetup& setup, bool again = false);
std::optional<OccupancyHistoryWriter> makeOccupancyHistoryWriter(int id, const std::set<std::string>& classes,
                                                                 const ScenarioSetup& setup, bool again = false);

// Empty when not enabled.
std::optional<CrosslineIntervalWriter> makeCrosslineEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled, const ScenarioSetup& setup,
                                                                        bool again = false);
std::optional<OccupancyIntervalWriter> makeOccupancyEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled, const ScenarioSetup& setup,
                                                                        bool again = false);

// When a state sets up again a file it keeps that could not be set up: at
// the first scene once the wait has passed, a second after the failure and
// twice as long after each further one, a minute at most. So a folder that
// takes writes again has its file within a scene or a minute, without a new
// configuration or a restart, and a file that stays refused costs a try
// (and what the layers below log of it) a minute at most.
//
//   if (!writer && retry.isDue(now)) { writer = make(..., true); writer ? retry.succeeded() : retry.failed(now); }
class SetupRetry {
 public:
  static constexpr std::chrono::seconds firstWait{1};
  static constexpr std::chrono::seconds longestWait{60};

  void failed(ovk::clock::SteadyTime now);
  void succeeded() { *this = SetupRetry(); }
  bool pending() const { return pending_; }
  bool isDue(ovk::clock::SteadyTime now) const { return pending_ && now >= next_; }

 private:
  bool pending_ = false;
  std::chrono::seconds wait_ = firstWait;
  ovk::clock::SteadyTime next_{};
};

// "Object counting history for scenario 3 set up\n" (what: "history").
void logSetUpAgain(const char* what, int id);

// Tries the writer again when that is due: set up, it is logged, the retry
// ends and the answer is true; not, the retry waits longer.
template <typename Writer, typename Make>
bool retrySetup(std::optional<Writer>& writer, SetupRetry& retry, Make&& make, const char* what, int id) {
  if (writer || !retry.pending()) return false;  // every scene: no clock read
  const auto now = ovk::clock::steadyNow();
  if (!retry.isDue(now)) return false;
  writer = make();
  if (!writer) {
    retry.failed(now);
    return false;
  }
  retry.succeeded();
  logSetUpAgain(what, id);
  return true;
}

}  // namespace scw
