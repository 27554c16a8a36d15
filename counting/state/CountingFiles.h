// The history files a counting state keeps, set up as the scenario engine
// sets them up: the long-term history (3360 buckets of 900 s, five weeks)
// and, while event intervals are on, the event-interval file (2 buckets of
// 60 s). A file that cannot be set up is logged and left out: the scenario
// still counts, without it. Each file is the setup's: one another setup of
// the scenario left is made anew.
//
//   auto history = makeCrosslineHistoryWriter(3, {"human"}, setup);
//   auto interval = makeCrosslineEventIntervalWriter(3, {"human"}, config.eventInterval.enabled, setup);
#pragma once

#include <optional>
#include <set>
#include <string>

#include "counting/history/HistoryWriter.h"
#include "counting/history/ScenarioSetup.h"

namespace scw {

constexpr unsigned int kHistoryBuckets = 3360;
constexpr unsigned int kHistoryBucketSeconds = 900;
constexpr unsigned int kIntervalBuckets = 2;
constexpr unsigned int kIntervalBucketSeconds = 60;

std::optional<CrosslineHistoryWriter> makeCrosslineHistoryWriter(int id, const std::set<std::string>& classes,
                                                                 const ScenarioSetup& setup);
std::optional<OccupancyHistoryWriter> makeOccupancyHistoryWriter(int id, const std::set<std::string>& classes,
                                                                 const ScenarioSetup& setup);

// Empty when not enabled.
std::optional<CrosslineIntervalWriter> makeCrosslineEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled, const ScenarioSetup& setup);
std::optional<OccupancyIntervalWriter> makeOccupancyEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled, const ScenarioSetup& setup);

}  // namespace scw
