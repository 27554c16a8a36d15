// Test-only: what the fuzz targets of the D-Bus clients build their messages
// from. BusMessageInput reads a fuzz input as bytes, big-endian reals and
// short lowercase texts (zeros past its end); peerBus gives a started bus on
// one end of a socket pair, so that messages can be built and sealed without
// a daemon.
//
//   scw::testing::BusMessageInput in(data, size);
//   static sd_bus* bus = scw::testing::peerBus();
//   sd_bus_message_append(m, "s", in.text(12).c_str());
#pragma once

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace scw::testing {

class BusMessageInput {
 public:
  BusMessageInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  // Eight bytes, most significant first, as any bit pattern of a double.
  double real() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Fewer than maxLength letters a-z, the length from the first byte.
  std::string text(int maxLength) {
    std::string s;
    for (int n = byte() % maxLength; n > 0; --n) s += static_cast<char>('a' + byte() % 26);
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Never freed: the fuzz targets keep one for the whole run.
inline sd_bus* peerBus() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_start(bus) < 0) std::abort();
  return bus;
}

}  // namespace scw::testing
