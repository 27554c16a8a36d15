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

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

const BrokerOutputTexts kSceneDescriptionTexts = {
    "Error setting up metadata broker output adapter: %s.\n", "Error in VLT output adapter: %s.\n",
    "Error in metadata broker output adapter: %s.\n",
    "Failed to raise SIGTERM, calling terminate from VLT output adapter\n"};
const BrokerOutputTexts kKseTexts = {"Error setting up metadata broker output adapter: %s.\n",
                                     "Error in KSE output adapter: %s.\n",
                                     "Error in metadata broker output adapter: %s.\n",
                                     "Failed to raise SIGTERM, calling terminate from KSE output adapter\n"};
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
      mdb_channel_info_destroy(&info);
      throwBrokerError(error);
    }
  }
  return info;
}

}  // namespace

void BrokerOutputChannels::setup(const std::vector<int>& videoChannels, const std::string& topic,
                                 const std::function<ApplicationData()>& applicationData, MessageReceiver& output) {
  try {
    connection = std::make_unique<BrokerConnection>([this](const std::exception_ptr& error) { onBrokerError(error); });
    connection->connect();
    for (int videoChannel : videoChannels) {
      BrokerChannelSpec spec;
      spec.info = newChannelInfo(applicationData());
      spec.topic = topic;
      spec.source = std::to_string(videoChannel);
      spec.onStart = [&output, videoChannel] { output.sendStart(videoChannel); };
      spec.onStop = [&output, videoChannel] { output.sendStop(videoChannel); };
      channels[videoChannel] = BrokerChannel::create(*connection, spec);
    }
  } catch (const std::exception& error) {
    ovk::log::write(LOG_INFO, texts.setupFailure, error.what());
    raiseErrorStop();
  }
}

void BrokerOutputChannels::publish(int videoChannel, std::int64_t nanoseconds, const std::string& payload) const {
  const BrokerChannel& channel = *channels.at(videoChannel);
  mdb_error_t* error = nullptr;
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
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    ovk::log::write(LOG_INFO, texts.brokerError, failure.what());
  } catch (...) {
  }
  raiseErrorStop(texts.raiseFailure);
}

FusedOutputAdapterVLT::FusedOutputAdapterVLT(const std::vector<int>& videoChannels, bool withSampleImage,
                                             bool sendTopNAlternatives)
    : videoChannels(videoChannels), sendTopNAlternatives(sendTopNAlternatives), broker(kSceneDescriptionTexts) {
  setupMetadataBroker(withSampleImage);
}

void FusedOutputAdapterVLT::setupMetadataBroker(bool withSampleImage) {
  broker.setup(videoChannels, "analytics_scene_description", [withSampleImage] {
    return ApplicationData{{"niceName", "Analytics Scene Description"},
                           {"sampleFrame", makeSampleFrame(withSampleImage)}};
  }, *this);
}

std::vector<ReceiverType> FusedOutputAdapterVLT::dependencies() const { return {typeid(SnapshotAdapter)}; }

void FusedOutputAdapterVLT::receive(const std::shared_ptr<Message>& message) {
  const auto scenes = std::dynamic_pointer_cast<SnapshotFusedSceneMessage>(message);
  if (!scenes) return;
  try {
    const FusedScene& scene = scenes->getScene();
    broker.publish(scene.channel, scene.timestamp * 1000, toScenedescriptionJson(scene, sendTopNAlternatives));
  } catch (const std::exception& error) {
    broker.fail(error);
  }
}

FusedOutputAdapterKSE::FusedOutputAdapterKSE(const std::vector<int>& videoChannels, bool withSampleImage,
                                             bool sendTopNAlternatives)
    : videoChannels(videoChannels), sendTopNAlternatives(sendTopNAlternatives), broker(kKseTexts) {
  setupMetadataBroker(withSampleImage);
}

void FusedOutputAdapterKSE::setupMetadataBroker(bool withSampleImage) {
  broker.setup(videoChannels, "com.orvane.analytics_scene_description.v0.beta", [withSampleImage] {
    return ApplicationData{{"niceName", "Analytics Scene Description KSE Beta"},
                           {"sampleFrame", makeSampleFrame(withSampleImage)}};
  }, *this);
}

std::vector<ReceiverType> FusedOutputAdapterKSE::dependencies() const { return {typeid(SnapshotAdapter)}; }

void FusedOutputAdapterKSE::receive(const std::shared_ptr<Message>& message) {
  const auto scenes = std::dynamic_pointer_cast<SnapshotFusedSceneMessage>(message);
  if (!scenes) return;
  try {
    const FusedScene& scene = scenes->getScene();
    broker.publish(scene.channel, scene.timestamp * 1000, toKseJson(scene, sendTopNAlternatives));
  } catch (const std::exception& error) {
    broker.fail(error);
  }
}

SelectedMetadataBrokerOutputAdapter::SelectedMetadataBrokerOutputAdapter(const std::vector<int>& videoChannels)
    : videoChannels(videoChannels), broker(kSelectedMetadataTexts) {
  setupMetadataBroker();
}

void SelectedMetadataBrokerOutputAdapter::setupMetadataBroker() {
  broker.setup(videoChannels, "com.orvane.consolidated_track.v1.beta", [] { return ApplicationData{}; }, *this);
}

std::vector<ReceiverType> SelectedMetadataBrokerOutputAdapter::dependencies() const {
  return {typeid(SelectedMetadataAdapter)};
}

void SelectedMetadataBrokerOutputAdapter::receive(const std::shared_ptr<Message>& message) {
  const auto tracks = std::dynamic_pointer_cast<TracksMessage>(message);
  if (!tracks) return;
  try {
    for (const auto* list : {&tracks->getTracks().active, &tracks->getTracks().completed}) {
      for (const auto& track : *list) {
        broker.publish(tracks->getChannel(), tracks->getTimestamp(), dumpJson(nlohmann::json(track)));
      }
    }
  } catch (const std::exception& error) {
    broker.fail(error);
  }
}

SelectedMetadataRtspBrokerOutputAdapter::SelectedMetadataRtspBrokerOutputAdapter(const std::vector<int>& videoChannels)
    : videoChannels(videoChannels), broker(kObjectDescriptionTexts) {
  setupMetadataBroker();
}

void SelectedMetadataRtspBrokerOutputAdapter::setupMetadataBroker() {
  broker.setup(videoChannels, "com.orvane.analytics_object_description.v1.beta", [] {
    return ApplicationData{{"niceName", "Analytics Object Description"}, {"sampleFrame", makeEmptySampleFrame()}};
  }, *this);
}

std::vector<ReceiverType> SelectedMetadataRtspBrokerOutputAdapter::dependencies() const {
  return {typeid(SelectedMetadataAdapter)};
}

void SelectedMetadataRtspBrokerOutputAdapter::receive(const std::shared_ptr<Message>& message) {
  const auto tracks = std::dynamic_pointer_cast<TracksMessage>(message);
  if (!tracks) return;
  const ConsolidatedTracks& consolidated = tracks->getTracks();
  // Only completed tracks are described; active ones alone give nothing.
  if (consolidated.completed.empty() && !consolidated.active.empty()) return;
  try {
    for (const auto& batch : toSelectedMetadataBatches(consolidated.completed)) {
      broker.publish(tracks->getChannel(), tracks->getTimestamp(), batch);
    }
  } catch (const std::exception& error) {
    broker.fail(error);
  }
}
