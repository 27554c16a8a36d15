/*
 * Reads the daemon's output the way its consumers do, over its Unix socket or through the metadata
 * broker and Redis. A SocketClient feeds received bytes to a decoder until a whole frame comes
 * out. On the broker side, a topic's channel must be registered before it can be queried, so
 * listenToChannel goes through channelInfo, and parseBrokerMessage splits a raw message into time
 * and JSON.
 */
#include "tests/trackmerge/Consumers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "sim/tmsocket/UnixSocket.h"
#include "tests/ProcessRunner.h"

namespace trackmerge {

const char* const kSceneTopic = "analytics_scene_description";
const char* const kKseTopic = "com.orvane.analytics_scene_description.v0.beta";
const char* const kTrackTopic = "com.orvane.consolidated_track.v1.beta";
const char* const kObjectTopic = "com.orvane.analytics_object_description.v1.beta";

namespace {

// Generous: sanitized and emulated builds are slow.
constexpr auto kSocketWait = std::chrono::seconds(60);

}  // namespace

// The daemon opens its sockets beside start-up, and links channel 1's once
// it listens: a client waits for the path.
SocketClient::SocketClient(const std::string& path)
    : fd_(e2e::ChildProcess::waitForFile(
              path, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kSocketWait).count()))
              ? connectUnixSocket(path)
              : -1) {}

SocketClient::~SocketClient() {
  // The descriptor is -1 when the path did not appear in time.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<SocketFrame> SocketClient::next() {
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  for (;;) {
    // The decoder is asked before the socket, because one recv can bring several frames, or only
    // part of one.
    if (auto frame = decoder_.next()) return frame;
    // Counted down to one deadline for the whole call, so that a frame arriving in small pieces
    // cannot extend the wait. A timeout, a closed connection and an error all give nullopt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char bytes[65536];
    const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
    if (got <= 0) return std::nullopt;
    decoder_.feed(bytes, static_cast<std::size_t>(got));
  }
}

nlohmann::json channelInfo(const TrackmergeDevice& device, const std::string& topic) {
  if (!device.broker().waitForCall("RegisterProducerChannel " + topic + " 1")) {
    throw std::runtime_error(topic + " was not registered");
  }
  return nlohmann::json::parse(device.broker().consumerCall(topic, "1", "GetInfo"));
}

std::unique_ptr<mdbroker::RedisListener> listenToChannel(const TrackmergeDevice& device, const std::string& topic,
                                                         const std::string& user, const std::string& password) {
  // Called for its wait, and its exception if the topic is not registered; the information itself
  // is not used.
  channelInfo(device, topic);
  const std::string id = device.broker().consumerCall(topic, "1", "GetDataChannelId");
  return std::make_unique<mdbroker::RedisListener>(device.redis().socketPath(), user, password,
                                                   "orvane_metadata:v1:" + topic + ":" + id);
}

BrokerMessage parseBrokerMessage(const std::string& message) {
  // The message starts with two 32-bit numbers in the machine's byte order, seconds and
  // nanoseconds, and the JSON text follows from byte 8.
  if (message.size() < 8) throw std::runtime_error("no header");
  std::int32_t seconds = 0, nanoseconds = 0;
  std::memcpy(&seconds, message.data(), 4);
  std::memcpy(&nanoseconds, message.data() + 4, 4);
  // Widened to 64 bits before the multiplication, which would overflow 32 bits from 3 seconds on.
  // Seconds 2 and nanoseconds 5 give 2000000005.
  return {std::int64_t{seconds} * 1000000000 + nanoseconds, nlohmann::json::parse(message.substr(8))};
}

}  // namespace trackmerge
