/*
 * Serves framed track batches to one client per channel with two threads that share the client
 * descriptor under a mutex. The accept thread sets up the socket file, greets each connection and
 * installs it as the client. The sender thread takes lists from the queue, writes them as frames
 * and fills idle time with empty ones. The dispatcher touches only the queue and an atomic flag,
 * so a slow client cannot hold it up. Shutdown reaches the accept thread through an eventfd and
 * the sender through closing the queue.
 */
#include "trackmerge/outputs/SelectedMetadataSocketServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/outputs/SelectedMetadataSocketOutput.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

const char* const kSocketGroup = "sdk";
// The owner has full access, the group can read and write, others get nothing. On Linux connecting
// needs write permission on the socket file, so the group decides who may be a client.
constexpr mode_t kSocketMode = 0760;
constexpr int kListenBacklog = 5;
constexpr auto kSendLimit = 1s;
constexpr auto kKeepAliveInterval = 1s;

}  // namespace

const char* const SelectedMetadataSocketServer::kLinkPath = "/run/trackmerge/selected_metadata.sock";

std::string SelectedMetadataSocketServer::socketPath(int channel) {
  return "/run/trackmerge/selected_metadata_" + std::to_string(channel) + ".sock";
}

// Shifts out the highest byte first, whatever the host's byte order: a length of 800000 is
// 0x000C3500 and goes out as 00 0C 35 00.
std::string SelectedMetadataSocketServer::frameHeader(std::int64_t timestamp, std::uint32_t length) {
  std::string header = {'\x1C', '\xE1', '\xCE', '\xBB'};
  const auto time = static_cast<std::uint64_t>(timestamp);
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((time >> shift) & 0xFF));
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
  return header;
}

// The threads start in the body, once every member is initialised, because the loops use members
// declared after the thread objects. If the second thread cannot start, the destructor will not
// run, and destroying a joinable first thread would end the process; hence it is stopped and
// joined here.
SelectedMetadataSocketServer::SelectedMetadataSocketServer(int channel, SocketServerHooks hooks)
    : channel(channel), hooks(std::move(hooks)), stopEventFd(::eventfd(0, EFD_CLOEXEC)) {
  acceptThread = std::thread([this] { acceptLoop(); });
  try {
    senderThread = std::thread([this] { senderLoop(); });
  } catch (...) {
    // A counter write to a fresh eventfd cannot block or fail.
    const std::uint64_t one = 1;
    const ssize_t written = ::write(stopEventFd.get(), &one, sizeof one);
    static_cast<void>(written);
    acceptThread.join();
    throw;
  }
}

// Both threads must be told to stop before either is joined. Lists still queued at the close are
// taken by the sender before it sees the closed status, so the join can wait for their sends.
SelectedMetadataSocketServer::~SelectedMetadataSocketServer() {
  const std::uint64_t one = 1;
  if (::write(stopEventFd.get(), &one, sizeof one) != sizeof one) {
    ovk::log::write(LOG_ERR, "Write to eventFd error: %s\n", errnoToString().c_str());
  }
  queue.close();
  for (std::thread* thread : {&acceptThread, &senderThread}) {
    try {
      thread->join();
    } catch (const std::system_error& error) {
      ovk::log::write(LOG_ERR, "Join failed: %s\n", error.what());
    } catch (const std::exception& error) {
      ovk::log::write(LOG_ERR, "%s\n", error.what());
    }
  }
}

// A refused list only raises a flag; the sender does the closing. Closing here would need
// clientMutex, which the sender holds while it writes to the client.
void SelectedMetadataSocketServer::enqueue(std::vector<std::string> batches, std::int64_t timestamp) {
  if (queue.try_push(QueuedBatches{std::move(batches), timestamp}) != boost::fibers::channel_op_status::success) {
    ovk::log::write(LOG_WARNING, "Failed to enqueue messages, closing client socket.\n");
    closeClientRequested = true;
  }
}

// The client socket is non-blocking, so a large batch may go out in several partial sends, each
// preceded by a wait for room. One deadline covers the whole call; past it, poll gets a timeout of
// 0 and the call fails if the socket is not ready at that moment.
bool SelectedMetadataSocketServer::sendAll(int fd, const void* data, std::size_t length) {
  if (length == 0) return true;
  const auto deadline = ovk::clock::steadyNow() + kSendLimit;
  const char* bytes = static_cast<const char*>(data);
  std::size_t left = length;
  while (left > 0) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ovk::clock::steadyNow());
    pollfd ready{fd, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(remaining.count(), 0)));
    if (polled < 0) {
      ovk::log::write(LOG_ERR, "Poll error: %s\n", errnoToString().c_str());
      return false;
    }
    if (polled == 0) {
      ovk::log::write(LOG_ERR, "Timed out while waiting for client socket to become ready.\n");
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default would end the process.
    const ssize_t sent = ::send(fd, bytes, left, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ovk::log::write(LOG_INFO, "Failed to send: %s\n", errnoToString().c_str());
      return false;
    }
    bytes += sent;
    left -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Magic, timestamp, length and payload are sent in turn, each with its own time limit, and the
// first failure skips the rest. An empty payload succeeds at once.
bool SelectedMetadataSocketServer::sendFrame(int fd, const std::string& payload, std::int64_t timestamp) {
  const std::string header = frameHeader(timestamp, static_cast<std::uint32_t>(payload.size()));
  return sendAll(fd, header.data(), 4) && sendAll(fd, header.data() + 4, 8) && sendAll(fd, header.data() + 12, 4) &&
         sendAll(fd, payload.data(), payload.size());
}

void SelectedMetadataSocketServer::post(std::shared_ptr<Message> message) {
  if (hooks.post) {
    hooks.post(std::move(message));
  } else {
    Channel::sendMessage(std::move(message));
  }
}

void SelectedMetadataSocketServer::postStart() {
  post(std::make_shared<StartMessage>(channel, typeid(SelectedMetadataSocketServer),
                                      typeid(SelectedMetadataSocketOutputAdapter)));
}

void SelectedMetadataSocketServer::postStop() {
  post(std::make_shared<StopMessage>(channel, typeid(SelectedMetadataSocketServer),
                                     typeid(SelectedMetadataSocketOutputAdapter)));
}

// Clears the flag together with the client, so that one overflow closes one client.
void SelectedMetadataSocketServer::closeClient() {
  closeClientRequested = false;
  client.reset();
  postStop();
}

void SelectedMetadataSocketServer::acceptLoop() {
  std::optional<UniqueFd> listener;
  try {
    listener.emplace(::socket(AF_UNIX, SOCK_STREAM, 0));
    const std::string path = ovk::devicePath(socketPath(channel));
    // The address field holds 108 bytes on Linux; 107 leaves the last one as the terminating zero
    // from the initialisation.
    if (path.size() > kMaxSocketPathLength) throw std::runtime_error("Server socket path too long: " + path);
    // Bind fails if the path exists, and a socket file outlives the process that made it.
    std::filesystem::remove(path);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), kMaxSocketPathLength);
    if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("Error binding socket: " + errnoToString());
    }
    // Connecting is refused until the group and mode are in place: listen
    // only after both.
    if (!setGroup(path, kSocketGroup) || !setPermissions(path, kSocketMode)) {
      listener.reset();
      return;
    }
    if (::listen(listener->get(), kListenBacklog) != 0) throw std::runtime_error("Error listening: " + errnoToString());
    if (channel == 1) {
      const std::string link = ovk::devicePath(kLinkPath);
      std::filesystem::remove(link);
      std::filesystem::create_symlink(path, link);
    }
    if (hooks.listening) hooks.listening();

    pollfd watched[2] = {{stopEventFd.get(), POLLIN, 0}, {listener->get(), POLLIN, 0}};
    for (;;) {
      const int polled = ::poll(watched, 2, -1);
      if (polled < 0) throw std::runtime_error("Poll error: " + errnoToString());
      if (polled == 0) continue;
      // Stop is looked at before the listener, so a connection arriving together with it is not
      // accepted.
      if (watched[0].revents & POLLIN) {
        std::uint64_t counter = 0;
        if (::read(stopEventFd.get(), &counter, sizeof counter) != sizeof counter) {
          throw std::runtime_error("Read error: " + errnoToString());
        }
        if (counter != 0) break;
      }
      if (watched[1].revents & POLLIN) {
        UniqueFd accepted(::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK));
        // The greeting goes out before the lock is taken, so a slow newcomer does not delay data
        // for the current client. If it fails, the current client stays.
        if (!sendFrame(accepted.get(), "", 0)) {
          ovk::log::write(LOG_WARNING, "Write to new socket failed, closing new socket.\n");
          continue;
        }
        std::lock_guard<std::mutex> lock(clientMutex);
        // A list refused before this client came was meant for the one
        // before (or for none); it must not close this one.
        closeClientRequested = false;
        // A newcomer replacing a connected client takes over the chain already started for that
        // one, so no second start is posted.
        if (!client) postStart();
        client = std::move(accepted);
      }
    }
    listener.reset();
    postStop();
  } catch (const std::exception& error) {
    // Errors end up here rather than at the constructor's caller, because setup runs on this
    // thread. Accepting ends, while the sender keeps running.
    ovk::log::write(LOG_ERR, "Error while accepting clients: %s\n", error.what());
    listener.reset();
    postStop();
  }
}

void SelectedMetadataSocketServer::senderLoop() {
  for (;;) {
    QueuedBatches popped;
    // The timeout status is what triggers a keep-alive; a list arriving sooner restarts the
    // one-second wait.
    const auto status = queue.pop_wait_until(popped, ovk::clock::steadyNow() + kKeepAliveInterval);
    if (status == boost::fibers::channel_op_status::closed) return;
    const bool gotList = status == boost::fibers::channel_op_status::success;
    if (gotList && hooks.afterPop) hooks.afterPop();

    std::lock_guard<std::mutex> lock(clientMutex);
    // Without a client the list just taken is discarded, which keeps the queue from filling up
    // while nobody is connected.
    if (!client) continue;
    if (gotList) {
      // The overflow closes the client before the list in hand is sent. Lists still queued are
      // then discarded too, unless a new client connects first.
      if (closeClientRequested) {
        closeClient();
      } else {
        for (const auto& batch : popped.batches) {
          if (!sendFrame(client->get(), batch, popped.timestamp)) {
            ovk::log::write(LOG_INFO, "Send failed, closing client socket\n");
            closeClient();
            break;
          }
        }
      }
    } else if (closeClientRequested) {
      closeClient();
    } else if (!sendFrame(client->get(), "", 0)) {
      ovk::log::write(LOG_INFO, "Client socket closed\n");
      closeClient();
    }
    // Catches an overflow that happened during the sends above, without waiting for the next list
    // or timeout.
    if (closeClientRequested) closeClient();
  }
}

}  // namespace trackmerge
