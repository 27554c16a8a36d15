/*
 * Hands consolidated tracks to the socket server of their channel. The constructor builds the
 * servers in a map keyed by channel, and the map's keys do not change afterwards. Messages pass
 * from receive to publish, which looks up the server, batches the tracks and queues them there.
 */
#include "trackmerge/outputs/SelectedMetadataSocketOutput.h"

#include <tuple>
#include <utility>

#include "ovk/sys/Log.h"

namespace trackmerge {

SelectedMetadataSocketOutputAdapter::SelectedMetadataSocketOutputAdapter(const std::vector<int>& channels,
                                                                         const SocketServerHooks& hooks) {
  for (int channel : channels) {
    // Checked first because constructing a server already starts its threads. The server is then
    // built in place, since it can be neither copied nor moved.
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
  // Tracks of a channel without a server are dropped.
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

}  // namespace trackmerge
