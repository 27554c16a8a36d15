// One-way JSON datagrams to a local listener on a Unix datagram socket, as
// the fusion sends its autocalibration and annotation output, and the test
// that the fusion runs inside scenewatch at all.
//
//   DatagramSocket out("/tmp/autocalibration.sock");
//   out.send(text);   // dropped silently when nobody listens
//
// A new socket is used for every datagram. The path is a system path moved
// under DEVICE_ROOT. Each send runs on the bus dispatcher thread, so it
// never blocks: a listener that stops reading loses datagrams instead.
// Only a socket is sent to: a symbolic link or another file at the path in
// the world-writable directory is refused.
#pragma once

#include <string>

namespace scw::RadarVideoFusion {

// Whether this process's executable path contains "scenewatch".
bool calledFromSCW();

class DatagramSocket {
 public:
  explicit DatagramSocket(std::string path) : path_(std::move(path)) {}

  // Sends the text as one datagram (no terminating zero).
  void send(const std::string& text) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace scw::RadarVideoFusion
