// The daemon's outputs on the metadata broker: one producer channel per video
// channel and topic. A consumer subscribing to a channel starts the chain
// behind the output on that video channel (sendStart), its last consumer
// leaving releases it (sendStop). Every message is handed to the broker
// client, which sends it only while a consumer holds the channel. Any broker
// failure is logged and stops the daemon with an error status.
//
//   auto vlt = std::make_shared<FusedOutputAdapterVLT>(channels, bestSnapshotEnabled, sendTopNAlternatives);
//   Channel::registerReceiver(vlt);
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/outputs/BrokerChannel.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

// What an output logs when it fails; each takes the exception's text.
struct BrokerOutputTexts {
  const char* setupFailure;
  const char* brokerError;    // reported by the client on its loop thread
  const char* receiveFailure;
  const char* raiseFailure;   // no "%s"; none: terminate without a line
};

using ApplicationData = std::vector<std::pair<std::string, std::string>>;

// The broker side of one output: its connection and its channels. Set up
// before the output is registered on the bus, then only read.
class BrokerOutputChannels {
 public:
  explicit BrokerOutputChannels(const BrokerOutputTexts& texts) : texts(texts) {}

  // Connects and registers the topic per video channel, source the channel
  // number; applicationData is asked once per channel. A failure is logged
  // and stops the daemon; the channels made before it stay.
  void setup(const std::vector<int>& videoChannels, const std::string& topic,
             const std::function<ApplicationData()>& applicationData, MessageReceiver& output);
  // Queues the payload with the time split into seconds and nanoseconds.
  // Throws std::out_of_range for a video channel without broker channel and
  // mdb::Error when the client refuses.
  void publish(int videoChannel, std::int64_t nanoseconds, const std::string& payload) const;
  // Logs receiveFailure and stops the daemon.
  void fail(const std::exception& error) const;

 private:
  void onBrokerError(const std::exception_ptr& error) const;

  BrokerOutputTexts texts;
  std::unique_ptr<BrokerConnection> connection;
  std::map<int, std::unique_ptr<BrokerChannel>> channels;
};

// An output of one text per scene with snapshots, on one topic.
class SnapshotSceneBrokerOutput : public MessageReceiver {
 public:
  // {SnapshotAdapter}: a consumer starts the snapshots and all before them.
  std::vector<ReceiverType> dependencies() const override;
  // Publishes each SnapshotFusedSceneMessage at the scene time.
  void receive(const std::shared_ptr<Message>& message) override;

 protected:
  using Serialiser = std::string (*)(const FusedScene& scene, bool sendTopNAlternatives);
  SnapshotSceneBrokerOutput(const std::vector<int>& videoChannels, bool sendTopNAlternatives,
                            const BrokerOutputTexts& texts, Serialiser serialise);
  // One channel per video channel, announced with its name and a sample frame.
  void setupMetadataBroker(const std::string& topic, const std::string& niceName, bool withSampleImage);

 private:
  std::vector<int> videoChannels;
  bool sendTopNAlternatives;
  Serialiser serialise;
  BrokerOutputChannels broker;
};

// The scene description, on "analytics_scene_description".
class FusedOutputAdapterVLT : public SnapshotSceneBrokerOutput {
 public:
  FusedOutputAdapterVLT(const std::vector<int>& videoChannels, bool withSampleImage, bool sendTopNAlternatives);
};

// The KSE text, on the beta topic of the scene description.
class FusedOutputAdapterKSE : public SnapshotSceneBrokerOutput {
 public:
  FusedOutputAdapterKSE(const std::vector<int>& videoChannels, bool withSampleImage, bool sendTopNAlternatives);
};

// An output of the consolidated tracks, on one topic.
class TracksBrokerOutput : public MessageReceiver {
 public:
  // {SelectedMetadataAdapter}: a consumer starts the consolidation.
  std::vector<ReceiverType> dependencies() const override;
  // Publishes the texts of each TracksMessage, in order, at its time.
  void receive(const std::shared_ptr<Message>& message) override;

 protected:
  TracksBrokerOutput(const std::vector<int>& videoChannels, const BrokerOutputTexts& texts);
  void setupMetadataBroker(const std::string& topic, const std::function<ApplicationData()>& applicationData);
  // The messages one TracksMessage gives.
  virtual std::vector<std::string> payloads(const ConsolidatedTracks& tracks) const = 0;

 private:
  std::vector<int> videoChannels;
  BrokerOutputChannels broker;
};

// Each active, then each completed track, one message per track.
class SelectedMetadataBrokerOutputAdapter : public TracksBrokerOutput {
 public:
  explicit SelectedMetadataBrokerOutputAdapter(const std::vector<int>& videoChannels);

 private:
  std::vector<std::string> payloads(const ConsolidatedTracks& tracks) const override;
};

// The completed tracks in batches, as object descriptions.
class SelectedMetadataRtspBrokerOutputAdapter : public TracksBrokerOutput {
 public:
  explicit SelectedMetadataRtspBrokerOutputAdapter(const std::vector<int>& videoChannels);

 private:
  std::vector<std::string> payloads(const ConsolidatedTracks& tracks) const override;
};

}  // namespace trackmerge
