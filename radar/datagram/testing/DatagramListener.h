// Test helper: a Unix datagram socket bound at a system path under
// DEVICE_ROOT, to read what the fusion sent there.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovk/sys/DevicePath.h"

namespace radar_datagram_testing {

class DatagramListener {
 public:
  // receiveBuffer: a small one fills up after a few datagrams.
  explicit DatagramListener(const std::string& systemPath, int receiveBuffer = 0)
      : path_(ovk::devicePath(systemPath)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~DatagramListener() {
    close(fd_);
    unlink(path_.c_str());
  }
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  // Everything queued so far, without waiting: the sends are synchronous.
  std::vector<std::string> received() const {
    std::vector<std::string> datagrams;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      datagrams.emplace_back(buffer, static_cast<size_t>(n));
    }
    return datagrams;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace radar_datagram_testing
