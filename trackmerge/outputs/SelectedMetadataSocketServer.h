// One video channel's consolidated tracks on a Unix stream socket, for one
// local client at a time. The client gets a greeting frame when it connects,
// one frame per JSON batch, and a keep-alive after every second without data;
// nothing is read from it. The first client starts the channel's chain (a
// StartMessage), losing the client stops it again.
//
//   SelectedMetadataSocketServer server(1);   // listens at once
//   server.enqueue(std::move(batches), timestampNs);  // never waits
//
// Frame: the bytes 1C E1 CE BB, the timestamp (int64, big-endian), the
// payload length (uint32, big-endian), the payload. Greeting and keep-alive
// frames have timestamp 0 and no payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/fiber/buffered_channel.hpp>

#include "trackmerge/core/Message.h"
#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

struct QueuedBatches {
  std::vector<std::string> batches;  // the JSON text of each batch
  std::int64_t timestamp = 0;        // nanoseconds
};

// Seams for tests; empty members keep the daemon's behaviour.
struct SocketServerHooks {
  // Where start and stop requests go; the bus when empty.
  std::function<void(std::shared_ptr<Message>)> post;
  // Called by the sender with each list it has taken from the queue, before
  // it looks at the client.
  std::function<void()> afterPop;
  // Called by the accept thread once clients can connect.
  std::function<void()> listening;
};

class SelectedMetadataSocketServer {
 public:
  static constexpr std::size_t kMaxSocketPathLength = 107;
  static constexpr std::size_t kFrameHeaderSize = 16;
  // The channel-1 link to its socket.
  static const char* const kLinkPath;

  // Starts listening; throws std::runtime_error when the eventfd cannot be made.
  explicit SelectedMetadataSocketServer(int channel, SocketServerHooks hooks = {});
  ~SelectedMetadataSocketServer();
  SelectedMetadataSocketServer(const SelectedMetadataSocketServer&) = delete;
  SelectedMetadataSocketServer& operator=(const SelectedMetadataSocketServer&) = delete;

  // Dispatcher thread. Never waits: with three lists already waiting the list
  // is dropped and the client is closed.
  void enqueue(std::vector<std::string> batches, std::int64_t timestamp);

  // The socket file of a channel (a system path).
  static std::string socketPath(int channel);
  // The 16 header bytes of a frame.
  static std::string frameHeader(std::int64_t timestamp, std::uint32_t length);

 private:
  void acceptLoop();
  void senderLoop();
  bool sendAll(int fd, const void* data, std::size_t length);
  bool sendFrame(int fd, const std::string& payload, std::int64_t timestamp);
  void postStart();
  void postStop();
  void post(std::shared_ptr<Message> message);
  // With clientMutex held.
  void closeClient();

  const int channel;
  SocketServerHooks hooks;
  UniqueFd stopEventFd;
  std::optional<UniqueFd> client;
  std::mutex clientMutex;  // guards client
  std::thread acceptThread;
  // A ring of 4 slots: at most 3 lists wait.
  boost::fibers::buffered_channel<QueuedBatches> queue{4};
  std::thread senderThread;
  std::atomic<bool> closeClientRequested{false};
};

}  // namespace trackmerge
