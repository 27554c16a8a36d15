// Pairs the motion tracker's scenes of one source with its tracked detector
// scenes for the track/motion-tracker overlap analysis. The two streams
// arrive separately and at different rates; a policy decides which pair is
// analysed and when.
//
//   auto policy = config.trackKinetOverlapAnalyzer.makeSyncPolicy();
//   policy->updateWithKinet(videoScene);
//   policy->updateWithTrackedVodScene(trackedScene);
//   if (policy->isSyncedMessageReady()) analyse(policy->getSyncedMessage());
//
// Policies share ownership of the messages and never copy scene contents.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "app/messages/CoreMessages.h"
#include "fusion/scene/FusionScenes.h"

namespace scw {

class FusionSyncPolicy {
 public:
  using SyncedMessage = std::pair<std::shared_ptr<VideoSceneMessage>, std::shared_ptr<const TrackedVodScene>>;

  virtual ~FusionSyncPolicy() = default;
  virtual void updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) = 0;
  virtual void updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) = 0;
  virtual bool isSyncedMessageReady() const = 0;
  // The current pair; changes nothing.
  virtual SyncedMessage getSyncedMessage() = 0;
};

// Every tracked scene after the first motion-tracker scene is paired with
// the most recent motion-tracker scene; a motion-tracker scene never
// completes a pair by itself.
class FusionLatestMessagesSyncPolicy : public FusionSyncPolicy {
 public:
  void updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) override;
  void updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) override;
  bool isSyncedMessageReady() const override;
  SyncedMessage getSyncedMessage() override;

 private:
  std::shared_ptr<VideoSceneMessage> latestKinetMessage;
  std::shared_ptr<const TrackedVodScene> latestTrackedScene;
};

// Keeps the tracked scenes and pairs each motion-tracker scene once, with
// the tracked scene nearest in time (a tie goes to the later one); the
// tracked scenes at or before it are consumed, the first later one stays.
class FusionOdHistorySyncPolicy : public FusionSyncPolicy {
 public:
  // Tracked scenes kept while no motion-tracker scene arrives (about ten
  // seconds of detector frames); the oldest go first.
  static constexpr std::size_t maxHistorySize = 300;

  void updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) override;
  void updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) override;
  bool isSyncedMessageReady() const override;
  SyncedMessage getSyncedMessage() override;

  std::size_t getHistorySizeForTest() const { return trackedSceneHistory.size(); }

 private:
  std::deque<std::shared_ptr<const TrackedVodScene>> trackedSceneHistory;  // oldest first
  std::shared_ptr<VideoSceneMessage> kinetMessage;
  std::shared_ptr<const TrackedVodScene> matchedTrackedScene;
};

}  // namespace scw
