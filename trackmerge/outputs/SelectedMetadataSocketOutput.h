// Feeds the consolidated tracks of every channel to that channel's socket
// server: each TracksMessage becomes JSON batches of at most 800000 bytes,
// active tracks before completed ones, queued with the message's time.
//
//   auto output = std::make_shared<SelectedMetadataSocketOutputAdapter>(channels);
//   Channel::registerReceiver(output);   // clients start it per channel
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/kse/Kse.h"
#include "trackmerge/outputs/SelectedMetadataBatches.h"
#include "trackmerge/outputs/SelectedMetadataSocketServer.h"
#include "trackmerge/tracking/Consolidation.h"

namespace trackmerge {

class SelectedMetadataSocketOutputAdapter : public MessageReceiver {
 public:
  // One server per distinct channel, listening at once; throws
  // std::runtime_error when a server cannot be made.
  explicit SelectedMetadataSocketOutputAdapter(const std::vector<int>& channels, const SocketServerHooks& hooks = {});

  std::vector<ReceiverType> dependencies() const override;
  void receive(const std::shared_ptr<Message>& message) override;
  void publish(const TracksMessage& message);

  // The channels that have a server.
  std::vector<int> serverChannels() const;

 private:
  std::map<int, SelectedMetadataSocketServer> servers;
};

}  // namespace trackmerge
