#include "trackmerge/outputs/SelectedMetadataSocketOutput.h"

#include <tuple>
#include <utility>

#include "ovk/sys/Log.h"

namespace {

const std::string kBatchPrefix = R"({"version":"1.0.0-beta1","tracks":[)";
const std::string kBatchSuffix = "]}";

}  // namespace

std::vector<std::string> toSelectedMetadataBatches(const std::vector<kse::ConsolidatedTrack>& tracks) {
  std::vector<std::string> batches;
  std::string current = kBatchPrefix;
  for (const auto& track : tracks) {
    const std::string text = dumpJson(nlohmann::json(track));
    if (current.size() != kBatchPrefix.size()) {
      if (current.size() + 1 + text.size() + kBatchSuffix.size() > kSelectedMetadataBatchLimit) {
        batches.push_back(current + kBatchSuffix);
        current = kBatchPrefix;
      } else {
        current += ',';
      }
    }
    current += text;
  }
  batches.push_back(current + kBatchSuffix);
  for (const auto& batch : batches) {
    if (batch.size() > kSelectedMetadataBatchLimit) {
      ovk::log::write(LOG_ERR, "Sending track of size %ld, exceeding the limit of %ld\n", static_cast<long>(batch.size()),
                      static_cast<long>(kSelectedMetadataBatchLimit));
    }
  }
  return batches;
}

SelectedMetadataSocketOutputAdapter::SelectedMetadataSocketOutputAdapter(const std::vector<int>& channels,
                                                                         const SocketServerHooks& hooks) {
  for (int channel : channels) {
    if (servers.count(channel) == 0) {
      servers.emplace(std::piecewise_construct, std::forward_as_tuple(channel), std::forward_as_tuple(channel, hooks));
    }
  }
}

std::vector<ReceiverType> SelectedMetadataSocketOutputAdapter::dependencies() const {
  return {typeid(SelectedMetadataAdapter)};
}

void SelectedMetadataSocketOutputAdapter::receive(const std::shared_ptr<Message>& message) {
  if (const auto* tracks = dynamic_cast<const TracksMessage*>(message.get())) publish(*tracks);
}

void SelectedMetadataSocketOutputAdapter::publish(const TracksMessage& message) {
  const auto server = servers.find(message.getChannel());
  if (server == servers.end()) return;
  const ConsolidatedTracks& tracks = message.getTracks();
  std::vector<kse::ConsolidatedTrack> all = tracks.active;
  all.insert(all.end(), tracks.completed.begin(), tracks.completed.end());
  server->second.enqueue(toSelectedMetadataBatches(all), message.getTimestamp());
}

std::vector<int> SelectedMetadataSocketOutputAdapter::serverChannels() const {
  std::vector<int> channels;
  for (const auto& entry : servers) channels.push_back(entry.first);
  return channels;
}
