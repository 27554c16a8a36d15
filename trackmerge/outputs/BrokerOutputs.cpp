/*
 * Connects the daemon's message bus to the metadata broker. The constructors of the concrete
 * outputs call setupMetadataBroker, which makes one connection and one channel per video channel;
 * from then on the broker's start and stop callbacks go to sendStart and sendStop of the output.
 * In the other direction, receive picks out its message type, serialises the content and passes it
 * to publish. Exceptions from set-up and from receive end in a log line and raiseErrorStop instead
 * of reaching the caller, and errors reported by the client take the same way.
 */
#include "trackmerge/outputs/BrokerOutputs.h"

#include <syslog.h>

#include <stdexcept>

#include "ovk/sys/Log.h"
#include "trackmerge/core/ErrorStop.h"
#include "trackmerge/kse/Kse.h"
#include "trackmerge/outputs/SampleFrames.h"
#include "trackmerge/outputs/SceneDescription.h"
#include "trackmerge/outputs/SelectedMetadataBatches.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/KseFrame.h"
#include "trackmerge/tracking/Snapshots.h"

namespace trackmerge {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

// Filled by position: set-up, client error, receive, raise. The first three are formats that need
// exactly one %s for the exception text.
const BrokerOutputTexts kSceneDescriptionTexts = {
    "Error setting up metadata broker output adapter: %s.\n", "Error in VLT output adapter: %s.\n",
    "Error in metadata broker output adapter: %s.\n",
    "Failed to raise SIGTERM, calling terminate from VLT output adapter\n"};
const BrokerOutputTexts kKseTexts = {"Error setting up metadata broker output adapter: %s.\n",
                                     "Error in KSE output adapter: %s.\n",
                                     "Error in metadata broker output adapter: %s.\n",
                                     "Failed to raise SIGTERM, calling terminate from KSE output adapter\n"};
// The null at the end means that no line is given for a failed raise.
const BrokerOutputTexts kSelectedMetadataTexts = {"Error setting up selected metadata MDB output adapter: %s\n",
                                                  "Error in selected metadata MDB output adapter: %s.\n",
                                                  "Error in selected metadata MDB output adapter: %s.\n", nullptr};
const BrokerOutputTexts kObjectDescriptionTexts = {
    "Error setting up selected metadata RTSP MDB output adapter: %s\n",
    "Error in selected metadata RTSP MDB output adapter: %s.\n",
    "Error in selected metadata RTSP MDB output adapter: %s.\n", nullptr};

// A new channel info holding the application data; throws mdb::Error.
mdb_channel_info_t* newChannelInfo(const ApplicationData& data) {
  mdb_error_t* error = nullptr;
  mdb_channel_info_t* info = mdb_channel_info_create(&error);
  if (info == nullptr) throwBrokerError(error);
  mdb_dict_t* dictionary = mdb_channel_info_get_application_data_mutable(info, &error);
  for (const auto& [key, value] : data) {
    if (dictionary == nullptr || !mdb_dict_set_str(dictionary, key.c_str(), value.c_str(), &error)) {
      // Nothing owns the info yet, so it has to be freed before the throw.
      mdb_channel_info_destroy(&info);
      throwBrokerError(error);
    }
  }
  return info;
}

}  // namespace

// Holds references to the output in its callbacks, so the output must outlive the channels. It
// does, because the broker object is a member of the output and is destroyed before the
// MessageReceiver base.
void BrokerOutputChannels::setup(const std::vector<int>& videoChannels, const std::string& topic,
                                 const std::function<ApplicationData()>& applicationData, MessageReceiver& output) {
  try {
    // The lambda keeps this, so the object must not move after set-up. The name inside it finds
    // the member function, not the extern "C" one.
    connection = std::make_unique<BrokerConnection>([this](const std::exception_ptr& error) { onBrokerError(error); });
    connection->connect();
    for (int videoChannel : videoChannels) {
      // One spec per round: it owns the info and frees it at the end of the round or on a throw,
      // while create works on a copy.
      BrokerChannelSpec spec;
      spec.info = newChannelInfo(applicationData());
      spec.topic = topic;
      spec.source = std::to_string(videoChannel);
      // The channel number is captured by value, since the loop variable is gone when the callback
      // runs.
      spec.onStart = [&output, videoChannel] { output.sendStart(videoChannel); };
      spec.onStop = [&output, videoChannel] { output.sendStop(videoChannel); };
      // The right side is evaluated first, so a throw in create leaves no empty entry for publish
      // to dereference. A number listed twice replaces the earlier channel.
      channels[videoChannel] = BrokerChannel::create(*connection, spec);
    }
  } catch (const std::exception& error) {
    ovk::log::write(LOG_INFO, texts.setupFailure, error.what());
    // Only requests the stop; the constructor that called setup still completes.
    raiseErrorStop();
  }
}

void BrokerOutputChannels::publish(int videoChannel, std::int64_t nanoseconds, const std::string& payload) const {
  // An unknown channel number throws here, and receive turns that into a logged stop.
  const BrokerChannel& channel = *channels.at(videoChannel);
  mdb_error_t* error = nullptr;
  // For example, 1500000000 ns becomes 1 s and 500000000 ns. The payload goes with its length, so
  // it needs no terminating zero.
  if (!mdb_channel_publish_async(channel.channel, static_cast<int32_t>(nanoseconds / kNanosecondsPerSecond),
                                 static_cast<int32_t>(nanoseconds % kNanosecondsPerSecond),
                                 reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), nullptr, nullptr,
                                 &error)) {
    throwBrokerError(error);
  }
}

void BrokerOutputChannels::fail(const std::exception& error) const {
  ovk::log::write(LOG_INFO, texts.receiveFailure, error.what());
  raiseErrorStop();
}

// The client's loop thread.
void BrokerOutputChannels::onBrokerError(const std::exception_ptr& error) const {
  // Rethrowing is the way to get at the text inside an exception_ptr. An exception of another type
  // is dropped without a line, but the stop below follows in both cases. Nothing may escape, as
  // the caller is a C callback.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    ovk::log::write(LOG_INFO, texts.brokerError, failure.what());
  } catch (...) {
  }
  raiseErrorStop(texts.raiseFailure);
}

// Only stores its arguments; the broker is contacted later, from the derived constructor's body,
// when all members exist.
SnapshotSceneBrokerOutput::SnapshotSceneBrokerOutput(const std::vector<int>& videoChannels,
                                                     bool sendTopNAlternatives, const BrokerOutputTexts& texts,
                                                     Serialiser serialise)
    : videoChannels(videoChannels), sendTopNAlternatives(sendTopNAlternatives), serialise(serialise), broker(texts) {}

void SnapshotSceneBrokerOutput::setupMetadataBroker(const std::string& topic, const std::string& niceName,
                                                    bool withSampleImage) {
  // Capturing niceName by reference is enough, because setup calls the function before it returns
  // and does not keep it.
  broker.setup(videoChannels, topic, [&niceName, withSampleImage] {
    // Built anew for every channel.
    return ApplicationData{{"niceName", niceName}, {"sampleFrame", makeSampleFrame(withSampleImage)}};
  }, *this);
}

std::vector<ReceiverType> SnapshotSceneBrokerOutput::dependencies() const { return {typeid(SnapshotAdapter)}; }

void SnapshotSceneBrokerOutput::receive(const std::shared_ptr<Message>& message) {
  const auto scenes = std::dynamic_pointer_cast<SnapshotFusedSceneMessage>(message);
  // Other message types arrive here as well and are ignored.
  if (!scenes) return;
  try {
    const FusedScene& scene = scenes->getScene();
    // Scene times are in microseconds and publish wants nanoseconds: 2500000 becomes 2500000000,
    // that is 2 s and 500000000 ns. A throw from the serialiser is handled like one from the
    // broker.
    broker.publish(scene.channel, scene.timestamp * 1000, serialise(scene, sendTopNAlternatives));
  } catch (const std::exception& error) {
    broker.fail(error);
  }
}

// Differs from the KSE output only in its texts, serialiser, topic and displayed name; the
// behaviour is in the base class.
FusedOutputAdapterVLT::FusedOutputAdapterVLT(const std::vector<int>& videoChannels, bool withSampleImage,
                                             bool sendTopNAlternatives)
    : SnapshotSceneBrokerOutput(videoChannels, sendTopNAlternatives, kSceneDescriptionTexts, toScenedescriptionJson) {
  setupMetadataBroker("analytics_scene_description", "Analytics Scene Description", withSampleImage);
}

FusedOutputAdapterKSE::FusedOutputAdapterKSE(const std::vector<int>& videoChannels, bool withSampleImage,
                                             bool sendTopNAlternatives)
    : SnapshotSceneBrokerOutput(videoChannels, sendTopNAlternatives, kKseTexts, toKseJson) {
  // Consumers subscribe by this topic string, so changing it cuts them off.
  setupMetadataBroker("com.orvane.analytics_scene_description.v0.beta", "Analytics Scene Description KSE Beta",
                      withSampleImage);
}

TracksBrokerOutput::TracksBrokerOutput(const std::vector<int>& videoChannels, const BrokerOutputTexts& texts)
    : videoChannels(videoChannels), broker(texts) {}

// Must be called from a derived constructor; until then there are no channels, and publish would
// throw.
void TracksBrokerOutput::setupMetadataBroker(const std::string& topic,
                                             const std::function<ApplicationData()>& applicationData) {
  broker.setup(videoChannels, topic, applicationData, *this);
}

std::vector<ReceiverType> TracksBrokerOutput::dependencies() const { return {typeid(SelectedMetadataAdapter)}; }

void TracksBrokerOutput::receive(const std::shared_ptr<Message>& message) {
  const auto tracks = std::dynamic_pointer_cast<TracksMessage>(message);
  if (!tracks) return;
  try {
    // The whole list is built before the first publish, so a serialising error sends nothing. If a
    // publish fails midway, the earlier texts are already queued and the rest are dropped.
    for (const auto& payload : payloads(tracks->getTracks())) {
      // The time is passed on unscaled, so it is already in nanoseconds, unlike the scene time
      // above.
      broker.publish(tracks->getChannel(), tracks->getTimestamp(), payload);
    }
  } catch (const std::exception& error) {
    broker.fail(error);
  }
}

SelectedMetadataBrokerOutputAdapter::SelectedMetadataBrokerOutputAdapter(const std::vector<int>& videoChannels)
    : TracksBrokerOutput(videoChannels, kSelectedMetadataTexts) {
  // An empty list, so these channels announce neither a name nor a sample frame.
  setupMetadataBroker("com.orvane.consolidated_track.v1.beta", [] { return ApplicationData{}; });
}

std::vector<std::string> SelectedMetadataBrokerOutputAdapter::payloads(const ConsolidatedTracks& tracks) const {
  std::vector<std::string> texts;
  // Pointers avoid copying the two lists. With two active tracks and one completed, three texts
  // result, the completed one last.
  for (const auto* list : {&tracks.active, &tracks.completed}) {
    for (const auto& track : *list) texts.push_back(dumpJson(nlohmann::json(track)));
  }
  return texts;
}

SelectedMetadataRtspBrokerOutputAdapter::SelectedMetadataRtspBrokerOutputAdapter(const std::vector<int>& videoChannels)
    : TracksBrokerOutput(videoChannels, kObjectDescriptionTexts) {
  setupMetadataBroker("com.orvane.analytics_object_description.v1.beta", [] {
    // Called once per video channel, so each gets a newly made sample frame.
    return ApplicationData{{"niceName", "Analytics Object Description"}, {"sampleFrame", makeEmptySampleFrame()}};
  });
}

std::vector<std::string> SelectedMetadataRtspBrokerOutputAdapter::payloads(const ConsolidatedTracks& tracks) const {
  // Only completed tracks are described; active ones alone give nothing.
  if (tracks.completed.empty() && !tracks.active.empty()) return {};
  // Also reached when both lists are empty, so toSelectedMetadataBatches decides what such a
  // message gives.
  return toSelectedMetadataBatches(tracks.completed);
}

}  // namespace trackmerge
