/*
 * Implements two ways of pairing motion-tracker scenes with tracked scenes, chosen by the
 * configured policy name. In the latest policy a tracked scene completes the pair; in the history
 * policy a motion-tracker scene does, by searching the stored tracked scenes. In both, the
 * opposite kind of update clears the current match, so a pair is ready only until then.
 */
#include "fusion/FusionSyncPolicy.h"

#include <cstdint>

#include "fusion/FusionConfig.h"

namespace scw {

namespace {

// The adapters keep times within the clocks' ranges; on any other value the
// policy saturates rather than overflows.
std::int64_t microsecondsToNanoseconds(std::int64_t us) {
  std::int64_t ns = 0;
  // The builtin returns true on overflow, and the sign of the input then picks the limit.
  if (__builtin_mul_overflow(us, 1000, &ns)) return us < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}

// Subtracting as unsigned keeps even the gap from INT64_MIN to INT64_MAX exact, where signed
// subtraction would overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a < b ? static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)
               : static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
}

}  // namespace

std::unique_ptr<FusionSyncPolicy> FusionConfig::TrackKinetOverlapAnalyzerConfig::makeSyncPolicy() const {
  if (syncPolicy == "latest") return std::make_unique<FusionLatestMessagesSyncPolicy>();
  return std::make_unique<FusionOdHistorySyncPolicy>();
}

void FusionLatestMessagesSyncPolicy::updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) {
  latestKinetMessage = message;
  // Without this reset, the new scene would at once pair with a tracked scene that arrived before
  // it.
  latestTrackedScene.reset();
}

void FusionLatestMessagesSyncPolicy::updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) {
  latestTrackedScene = scene;
}

bool FusionLatestMessagesSyncPolicy::isSyncedMessageReady() const { return latestKinetMessage && latestTrackedScene; }

FusionSyncPolicy::SyncedMessage FusionLatestMessagesSyncPolicy::getSyncedMessage() {
  return {latestKinetMessage, latestTrackedScene};
}

void FusionOdHistorySyncPolicy::updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) {
  kinetMessage = message;
  matchedTrackedScene.reset();
  const std::int64_t kinetTime = microsecondsToNanoseconds(message->getScene().timestamp);
  std::shared_ptr<const TrackedVodScene> earlier;
  std::shared_ptr<const TrackedVodScene> later;
  // With a motion-tracker time of 100 and a history of 80, 95 and 120, 80 and 95 are popped,
  // earlier ends as 95 and later is 120, which stays queued. Distances 5 and 20 select 95.
  // Stopping at the first later scene relies on the history being in time order.
  while (!trackedSceneHistory.empty()) {
    const auto& front = trackedSceneHistory.front();
    if (front->timestamp > kinetTime) {
      later = front;
      break;
    }
    // Copy the pointer before popping, since front refers into the deque.
    earlier = front;
    trackedSceneHistory.pop_front();
  }
  if (earlier && later) {
    matchedTrackedScene =
        distance(earlier->timestamp, kinetTime) < distance(later->timestamp, kinetTime) ? earlier : later;
  } else {
    // With one side missing the other is used; an empty history leaves no match, so nothing is
    // ready.
    matchedTrackedScene = earlier ? earlier : later;
  }
}

void FusionOdHistorySyncPolicy::updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) {
  // The new scene waits for the next motion-tracker scene; the finished pair must not be offered
  // again meanwhile.
  matchedTrackedScene.reset();
  if (trackedSceneHistory.size() >= maxHistorySize) trackedSceneHistory.pop_front();
  trackedSceneHistory.push_back(scene);
}

bool FusionOdHistorySyncPolicy::isSyncedMessageReady() const { return kinetMessage && matchedTrackedScene; }

FusionSyncPolicy::SyncedMessage FusionOdHistorySyncPolicy::getSyncedMessage() { return {kinetMessage, matchedTrackedScene}; }

}  // namespace scw
