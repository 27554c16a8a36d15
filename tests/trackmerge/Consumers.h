// The consumers of trackmerge's outputs that tests play beside the daemon:
// a client of a selected-metadata socket, and a broker consumer that finds a
// channel through the broker stand-in and reads its messages from redis.
//
//   SocketClient client(device.at("/run/trackmerge/selected_metadata.sock").string());
//   while (auto frame = client.next()) ...
//
//   auto tracks = listenToChannel(device, kTrackTopic, "viewer", "viewer-password");
//   device.broker().consumerCall(kTrackTopic, "1", "Subscribe");
//   const auto message = parseBrokerMessage(tracks->next());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mdbroker/BrokerTestBed.h"
#include "sim/tmsocket/SocketFrameDecoder.h"
#include "tests/trackmerge/TrackmergeDevice.h"

namespace trackmerge {

// The broker topics trackmerge produces on.
extern const char* const kSceneTopic;
extern const char* const kKseTopic;
extern const char* const kTrackTopic;
extern const char* const kObjectTopic;

// A client of one of trackmerge's selected-metadata sockets.
class SocketClient {
 public:
  // Connects once the path is there (or not, after a minute).
  explicit SocketClient(const std::string& path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The next frame; none when the stream ends or nothing comes in time.
  std::optional<SocketFrame> next();

 private:
  int fd_;
  SocketFrameDecoder decoder_;
};

// The announcement of channel 1 of the topic, once the broker has it.
nlohmann::json channelInfo(const TrackmergeDevice& device, const std::string& topic);
// A consumer of channel 1 of the topic, logged in to redis as its own user;
// it receives once the broker's consumer subscribes.
std::unique_ptr<mdbroker::RedisListener> listenToChannel(const TrackmergeDevice& device, const std::string& topic,
                                                         const std::string& user, const std::string& password);

// A broker message: the time of its header and its JSON payload.
struct BrokerMessage {
  std::int64_t nanoseconds;
  nlohmann::json payload;
};
// Throws when the message has no header or its payload is not JSON.
BrokerMessage parseBrokerMessage(const std::string& message);

}  // namespace trackmerge
