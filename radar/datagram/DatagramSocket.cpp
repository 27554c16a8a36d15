/*
 * Sends each text through a socket that is created, connected and closed within one call, so no
 * descriptor is kept between calls. Path length and file type are checked before connecting, and
 * each way out after creation closes the descriptor. Process-wide sets of reported paths, each
 * behind its own mutex, are shared by all senders and limit a lasting fault to one line per path.
 */
#include "radar/datagram/DatagramSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw::RadarVideoFusion {

namespace {

// Paths already reported for one kind of trouble, so that a lasting fault
// gives one line rather than one per datagram.
class Reported {
 public:
  // True the first time for this path.
  bool first(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing and marking happen under one lock, so two threads cannot both be first.
    return paths_.insert(path).second;
  }
  void forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

Reported& tooLong() {
  static Reported reported;
  return reported;
}
Reported& notSocket() {
  static Reported reported;
  return reported;
}
Reported& queueFull() {
  static Reported reported;
  return reported;
}

}  // namespace

bool calledFromSCW() {
  const std::string link = "/proc/" + std::to_string(getpid()) + "/exe";
  char target[4096];
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  if (length < 0) return false;
  // readlink() adds no terminating zero, so the string is built from the returned length.
  return std::string(target, static_cast<size_t>(length)).find("scenewatch") != std::string::npos;
}

void DatagramSocket::send(const std::string& text) const {
  const std::string path = ovk::devicePath(path_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Cutting the path would send to another one.
  if (path.size() >= sizeof address.sun_path) {
    // An equal size is refused too, which leaves room for the terminating zero.
    if (tooLong().first(path)) {
      ovk::log::write(LOG_ERR, "Socket path too long, not sending to it: %s\n", path.c_str());
    }
    return;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ovk::log::write(LOG_ERR, "Failed to create socket: %s\n", std::strerror(errno));
    return;
  }
  struct stat status {};
  // lstat() does not follow a symbolic link, so a link to a real socket fails the type check
  // below.
  if (lstat(path.c_str(), &status) != 0) {
    close(fd);  // nobody listens: normal
    return;
  }
  if (!S_ISSOCK(status.st_mode)) {
    if (notSocket().first(path)) {
      ovk::log::write(LOG_ERR, "Not sending to %s: it is not a socket\n", path.c_str());
    }
    close(fd);
    return;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      ovk::log::write(LOG_ERR, "Failed to send message: %s\n", std::strerror(error));
    } else if (queueFull().first(path)) {
      ovk::log::write(LOG_ERR, "Failed to send message: %s\n", std::strerror(error));
    }
  } else {
    queueFull().forget(path);
  }
  close(fd);
}

}  // namespace scw::RadarVideoFusion
