// Fuzzes the readers of the "SNRBlock" and "GetDayNight" replies with
// messages built from the input: arrays of any length (beyond the grid too),
// texts, and values of the wrong shape.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovk/sys/Log.h"
#include "radar/conditions/SceneConditions.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  double real() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

sd_bus* peerBus() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_start(bus) < 0) std::abort();
  return bus;
}

int appendBody(sd_bus_message* m, Input& in) {
  switch (in.byte() % 4) {
    case 0: {
      std::vector<double> values(in.byte());
      for (double& v : values) v = in.real();
      int r = sd_bus_message_open_container(m, 'v', "ad");
      if (r >= 0) r = sd_bus_message_append_array(m, 'd', values.data(), values.size() * sizeof(double));
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
    case 1: {
      std::string text;
      for (uint8_t n = in.byte() % 16; n > 0; --n) text += static_cast<char>('a' + in.byte() % 26);
      return sd_bus_message_append(m, "s", text.c_str());
    }
    case 2:
      return sd_bus_message_append(m, "v", "i", static_cast<int>(in.byte()));
    default:
      return 0;  // no body
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  static const int noBus = setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  static sd_bus* bus = peerBus();
  static uint64_t cookie = 0;
  (void)noBus;
  quiet.clear();

  using namespace scw::RadarVideoFusion;
  Dbus::SceneConditions conditions;
  conditions.setupCamera(std::make_shared<Camera>(Eigen::Vector2i(1920, 1080), Eigen::Vector2d(0, 0),
                                                  Eigen::Vector4d(0, 1, 0, 0), Eigen::Vector4d(0, 1, 0, 0),
                                                  Eigen::Vector2d(0.9, 0.4), false, 4.0, 0.002));
  Input in(data, size);
  for (int which = 0; which < 2; ++which) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, "/com/orvane/Optd/SNRBlock", "com.orvane.Test", "Reply") < 0) std::abort();
    if (appendBody(m, in) >= 0 && sd_bus_message_seal(m, ++cookie, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
      if (which == 0) {
        conditions.block().readValues(m);
      } else {
        conditions.readDayNight(m);
      }
    }
    sd_bus_message_unref(m);
  }
  conditions.block().computeBboxSNR(Eigen::Vector4d(in.real(), in.real(), in.real(), in.real()));
  return 0;
}
