/*
 * Sets up the history and event-interval writers of a counting state and turns a refused file into
 * an empty optional instead of an exception. The public makers only choose the writer type and
 * path prefix; two templates do the work, and the history one also settles whether a removed
 * scenario's file lies under the same name. A caller that gets nothing keeps a SetupRetry, which
 * spaces the further tries.
 */
#include "counting/state/CountingFiles.h"

#include <syslog.h>

#include <algorithm>
#include <limits>

#include "app/constants/Constants.h"
#include "counting/history/HistoryFormat.h"
#include "counting/state/CountSaver.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// A scenario set up afresh may find the history file of a removed scenario
// of its id that the folder would not let go: that is another scenario's
// past, every bucket of it forgotten; where the file cannot be had now, it
// stays to be deleted.
template <typename Writer>
std::optional<Writer> makeHistoryWriter(int id, const std::set<std::string>& classes,
                                        const std::string& prefix, const ScenarioSetup& setup, bool again) {
  // The saver keeps its pending deletions by path, so this must be the very path the writer's file
  // has.
  const std::string path = prefix + std::to_string(id);
  // Taken over before the writer opens the file, so that the saver's thread does not delete it
  // from under the new writer.
  const bool left = CrosslineCounting::takeOverLeftFile(path);
  try {
    Writer writer(id, classes, prefix, kHistoryBuckets, kHistoryBucketSeconds, setup);
    // No bucket time can lie above the largest unsigned long, so this bound covers every bucket.
    if (left) writer.forgetUpTo(std::numeric_limits<unsigned long>::max());
    return writer;
  } catch (const ResourceNotAccessibleException&) {
    if (!again) ovk::log::write(LOG_ERR, "Failed to setup object counting history for scenario %d\n", id);
    // The takeover ended the pending deletion, so the file is queued again. A later retry then
    // finds it left once more and still forgets its buckets.
    if (left) CrosslineCounting::deleteLater({path});
    return std::nullopt;
  }
}

template <typename Writer>
std::optional<Writer> makeIntervalWriter(int id, const std::set<std::string>& classes, bool enabled,
                                         const std::string& prefix, const ScenarioSetup& setup, bool again) {
  // Switched off and refused both give an empty optional; the caller has to tell them apart by its
  // own flag before it arms a retry.
  if (!enabled) return std::nullopt;
  try {
    // Nothing is taken over or forgotten here: dropping earlier intervals is left to the state
    // that receives the writer.
    return Writer(id, classes, prefix, kIntervalBuckets, kIntervalBucketSeconds, setup);
  } catch (const ResourceNotAccessibleException&) {
    if (!again) ovk::log::write(LOG_ERR, "Failed to setup object counting event interval for scenario %d\n", id);
    return std::nullopt;
  }
}

}  // namespace

std::optional<CrosslineHistoryWriter> makeCrosslineHistoryWriter(int id, const std::set<std::string>& classes,
                                                                 const ScenarioSetup& setup, bool again) {
  return makeHistoryWriter<CrosslineHistoryWriter>(id, classes, crosslineCountingHistoryPrefix, setup, again);
}

std::optional<OccupancyHistoryWriter> makeOccupancyHistoryWriter(int id, const std::set<std::string>& classes,
                                                                 const ScenarioSetup& setup, bool again) {
  return makeHistoryWriter<OccupancyHistoryWriter>(id, classes, occupancyInAreaHistoryPrefix, setup, again);
}

std::optional<CrosslineIntervalWriter> makeCrosslineEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled, const ScenarioSetup& setup,
                                                                        bool again) {
  return makeIntervalWriter<CrosslineIntervalWriter>(id, classes, enabled, crosslineCountingIntervalPrefix, setup,
                                                     again);
}

std::optional<OccupancyIntervalWriter> makeOccupancyEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled, const ScenarioSetup& setup,
                                                                        bool again) {
  return makeIntervalWriter<OccupancyIntervalWriter>(id, classes, enabled, occupancyInAreaIntervalPrefix, setup,
                                                     again);
}

// With failures in a row the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the
// longest wait. A success replaces the whole object, so the next failure starts at 1 again.
void SetupRetry::failed(ovk::clock::SteadyTime now) {
  // The first failure waits the first wait; each further one twice the last.
  if (pending_) wait_ = std::min(wait_ * 2, std::chrono::seconds(longestWait));
  pending_ = true;
  next_ = now + wait_;
}

void logSetUpAgain(const char* what, int id) {
  ovk::log::write(LOG_INFO, "Object counting %s for scenario %d set up\n", what, id);
}

}  // namespace scw
