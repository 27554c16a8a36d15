// Condenses the snapshot-carrying scenes of a channel into consolidated
// tracks: each track is reported once as active (when it first has a class
// and a picture) and once as completed (deleted, or evicted 600 s after its
// first sighting). Each scene with something to report posts a
// TracksMessage; otherwise an empty one goes out at most once a minute.
//
//   auto adapter = std::make_shared<SelectedMetadataAdapter>(boxes, removeUnclassified,
//                                                            formatTimestamp, generateTrackUuid);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/kse/Kse.h"
#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

// A random UUID in its 36-character text form.
std::string generateTrackUuid();

struct TimeText {
  std::string text;
  std::int64_t microseconds = 0;
};

struct ClassScoreAccumulator {
  kse::ObjectClassificationType type = kse::ObjectClassificationType::Bike;
  int count = 0;
  double scoreSum = 0.0;
  std::map<kse::ColorName, double> colorSums;
  std::map<kse::ColorName, double> upperClothingColorSums;
  std::map<kse::ColorName, double> lowerClothingColorSums;
};

struct ConsolidatedTrackState {
  TimeText start;
  TimeText lastSeen;
  int classUpdates = 0;
  std::map<kse::ObjectClassificationType, ClassScoreAccumulator> classes;
  std::optional<kse::Image> image;
  std::string id;
  std::vector<kse::Observation> observations;
  std::optional<TimeText> reported;
};

struct ConsolidationChannelState {
  std::map<std::string, ConsolidatedTrackState> tracks;
  std::function<std::string(std::int64_t)> formatTime;
  std::function<std::string()> newTrackId;
  bool boundingBoxesEnabled = false;
  bool removeUnclassifiedObjects = false;
};

struct ConsolidatedTracks {
  std::vector<kse::ConsolidatedTrack> active;
  std::vector<kse::ConsolidatedTrack> completed;
};

class TracksMessage : public Message {
 public:
  TracksMessage(ConsolidatedTracks tracks, std::int64_t timestamp, int channel)
      : tracks(std::move(tracks)), timestamp(timestamp), channel(channel) {}
  const ConsolidatedTracks& getTracks() const { return tracks; }
  std::int64_t getTimestamp() const { return timestamp; }  // nanoseconds
  int getChannel() const { return channel; }

 private:
  ConsolidatedTracks tracks;
  std::int64_t timestamp;
  int channel;
};

// Classes with scores averaged over the observations that carried a class
// list, best first.
std::vector<kse::ObjectClassification> averageClasses(const ConsolidatedTrackState& track);
// Sets or clears the track's report time.
kse::ConsolidatedTrack buildConsolidatedTrack(ConsolidatedTrackState& track, const std::optional<TimeText>& reportTime);

class SelectedMetadataAdapter : public MessageReceiver {
 public:
  static constexpr std::int64_t kEvictionAgeUs = 600000000;
  static constexpr std::int64_t kHeartbeatUs = 60000000;

  SelectedMetadataAdapter(bool boundingBoxesEnabled, bool removeUnclassifiedObjects,
                          std::function<std::string(std::int64_t)> formatTime,
                          std::function<std::string()> newTrackId);

  void onStart(int channel) override;
  void onStop(int channel) override;
  std::vector<ReceiverType> dependencies() const override;
  void receive(const std::shared_ptr<Message>& message) override;

  void handleScene(const FusedScene& scene);
  static std::optional<ConsolidatedTracks> consolidate(ConsolidationChannelState& state, const FusedScene& scene);

  const std::map<int, ConsolidationChannelState>& getChannels() const { return channels; }

 protected:
  // Onto the bus; tests read the messages here.
  virtual void post(std::shared_ptr<TracksMessage> message);

 private:
  bool boundingBoxesEnabled;
  bool removeUnclassifiedObjects;
  std::map<int, ConsolidationChannelState> channels;
  std::function<std::string(std::int64_t)> formatTime;
  std::function<std::string()> newTrackId;
  std::map<int, std::int64_t> lastPostTime;
};

}  // namespace trackmerge
