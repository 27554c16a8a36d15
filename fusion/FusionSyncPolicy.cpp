#include "fusion/FusionSyncPolicy.h"

#include <cstdint>

#include "fusion/FusionConfig.h"

namespace scw {

std::unique_ptr<FusionSyncPolicy> FusionConfig::TrackKinetOverlapAnalyzerConfig::makeSyncPolicy() const {
  if (syncPolicy == "latest") return std::make_unique<FusionLatestMessagesSyncPolicy>();
  return std::make_unique<FusionOdHistorySyncPolicy>();
}

void FusionLatestMessagesSyncPolicy::updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) {
  latestKinetMessage = message;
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
  const std::int64_t kinetTime = message->getScene().timestamp * 1000;
  std::shared_ptr<const TrackedVodScene> earlier;
  std::shared_ptr<const TrackedVodScene> later;
  while (!trackedSceneHistory.empty()) {
    const auto& front = trackedSceneHistory.front();
    if (front->timestamp > kinetTime) {
      later = front;
      break;
    }
    earlier = front;
    trackedSceneHistory.pop_front();
  }
  const auto distance = [kinetTime](const TrackedVodScene& scene) {
    const std::int64_t difference = scene.timestamp - kinetTime;
    return difference < 0 ? -difference : difference;
  };
  if (earlier && later) {
    matchedTrackedScene = distance(*earlier) < distance(*later) ? earlier : later;
  } else {
    matchedTrackedScene = earlier ? earlier : later;
  }
}

void FusionOdHistorySyncPolicy::updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) {
  matchedTrackedScene.reset();
  if (trackedSceneHistory.size() >= maxHistorySize) trackedSceneHistory.pop_front();
  trackedSceneHistory.push_back(scene);
}

bool FusionOdHistorySyncPolicy::isSyncedMessageReady() const { return kinetMessage && matchedTrackedScene; }

FusionSyncPolicy::SyncedMessage FusionOdHistorySyncPolicy::getSyncedMessage() { return {kinetMessage, matchedTrackedScene}; }

}  // namespace scw
