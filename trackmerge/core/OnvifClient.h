// Offers the daemon's metadata to the device's metadata streaming service
// through the stream producer library: registers a connection for some video
// channels, keeps the streams the service opens per channel, asks the bus to
// start the producing receiver on a channel with its streams and to stop it
// when the last one is gone, and writes payloads to every stream of a channel.
//
//   OnvifClient client("name", "description", {1}, sendTopN, typeid(Producer), makeSampleFrame);
//   client.registerConnection();
//   client.write(1, text);
//
// The library's callbacks arrive on its own thread; write may come from any.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/datapush/datapush.h"
#include "trackmerge/core/Message.h"

namespace trackmerge {

class OnvifClient {
 public:
  // Builds the sample payload announced with the registration from the
  // send-top-N-alternatives flag (the broker outputs' sample frame).
  using SampleFrameMaker = std::function<std::string(bool)>;

  // Registers nothing yet; receiverType is both requester and target of the
  // start and stop requests it posts.
  OnvifClient(std::string name, std::string description, std::vector<int> channels, bool sendTopNAlternatives,
              ReceiverType receiverType, const SampleFrameMaker& makeSampleFrame);
  // Unregisters, then closes every stream.
  ~OnvifClient();
  OnvifClient(const OnvifClient&) = delete;
  OnvifClient& operator=(const OnvifClient&) = delete;

  // False, logged, when already registered or refused.
  bool registerConnection();
  void unregisterConnection();
  // Sends the text to every stream of the channel; a stream that fails is
  // closed, and the channel's receiver stopped with its last stream.
  void write(int channel, const std::string& payload);

 private:
  static void onNewStream(MetaprodStream* stream, void* client);
  static void onError(const MetaprodError* error, int critical, void* client);
  void addStream(MetaprodStream* stream);

  std::mutex registrationMutex;
  std::mutex streamsMutex;
  std::map<int, std::set<MetaprodStream*>> streams;  // guarded by streamsMutex
  const ReceiverType receiverType;
  const std::string name;
  const std::string description;
  const std::string sampleFrame;
  MetaprodConnection* connection = nullptr;  // guarded by registrationMutex
  const std::vector<int> channels;
};

}  // namespace trackmerge
