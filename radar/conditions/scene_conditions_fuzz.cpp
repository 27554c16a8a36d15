// Fuzzes the readers of the "SNRBlock" and "GetDayNight" replies with
// messages built from the input: arrays of any length (beyond the grid too),
// texts, and values of the wrong shape.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ovk/sys/Log.h"
#include "radar/conditions/SceneConditions.h"
#include "radar/sdevent/testing/BusMessageInput.h"

namespace {

using Input = scw::testing::BusMessageInput;
using scw::testing::peerBus;

// The first byte picks the shape of the body. An array can be shorter or longer than the grid of
// 84 blocks, and the variant holding an integer has the right outer type but the wrong content.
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
    case 1:
      return sd_bus_message_append(m, "s", in.text(16).c_str());
    case 2:
      return sd_bus_message_append(m, "v", "i", static_cast<int>(in.byte()));
    default:
      return 0;  // no body
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  // Must come before the first SceneConditions, whose constructor opens the system bus. With no
  // socket at this path the opening fails, so no input depends on a running service.
  static const int noBus = setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  static sd_bus* bus = peerBus();
  static uint64_t cookie = 0;
  (void)noBus;
  // The capture outlives the single input, so its lines are cleared each time to keep them from
  // piling up.
  quiet.clear();

  using namespace scw::RadarVideoFusion;
  Dbus::SceneConditions conditions;
  conditions.setupCamera(std::make_shared<Camera>(Eigen::Vector2i(1920, 1080), Eigen::Vector2d(0, 0),
                                                  Eigen::Vector4d(0, 1, 0, 0), Eigen::Vector4d(0, 1, 0, 0),
                                                  Eigen::Vector2d(0.9, 0.4), false, 4.0, 0.002));
  Input in(data, size);
  // The first message goes to the SNR reader and the second to the day/night reader, whatever its
  // shape.
  for (int which = 0; which < 2; ++which) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, "/com/orvane/Optd/SNRBlock", "com.orvane.Test", "Reply") < 0) std::abort();
    // A message can be read only once it is sealed, and the rewind puts reading at its start.
    if (appendBody(m, in) >= 0 && sd_bus_message_seal(m, ++cookie, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0) {
      if (which == 0) {
        conditions.block().readValues(m);
      } else {
        conditions.readDayNight(m);
      }
    }
    sd_bus_message_unref(m);
  }
  // Runs on whatever values the first message left in the grid.
  conditions.block().computeBboxSNR(Eigen::Vector4d(in.real(), in.real(), in.real(), in.real()));
  return 0;
}
