// Fuzzes the property parsers of the radar-status and geolocation clients
// with a{sv} payloads built from the input: the keys they know and others,
// values of every kind, nested failure dictionaries, and payloads of the
// wrong shape altogether; and the bus's NameOwnerChanged signal by which
// both clients see their service come up.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ovk/sys/Log.h"
#include "radar/dbus/GeoLocation.h"
#include "radar/dbus/RadarStatus.h"
#include "radar/sdevent/testing/BusMessageInput.h"

namespace {

using Input = scw::testing::BusMessageInput;
using scw::testing::peerBus;

// appendDictionary picks from this list with % 7 and derives its cut-off from 7 * 30, so adding or
// dropping a key means changing both numbers there.
const char* const keys[] = {"Enabled", "FailureStatus", "RadarProfile", "latitude", "longitude", "heading", "valid_pos"};

// Declared ahead because the two builders call each other: a dictionary holds variants, and a
// variant may hold a dictionary.
int appendDictionary(sd_bus_message* m, Input& in, int depth);

// One input byte picks the kind of value; remainder 6 nests a dictionary one level deeper. The
// result is sd-bus's own, negative on failure, and the callers stop at the first one.
int appendVariant(sd_bus_message* m, Input& in, int depth) {
  switch (in.byte() % 7) {
    case 0:
      return sd_bus_message_append(m, "v", "b", static_cast<int>(in.byte() & 1));
    case 1:
      return sd_bus_message_append(m, "v", "d", in.real());
    case 2:
      return sd_bus_message_append(m, "v", "s", in.text(12).c_str());
    case 3:
      return sd_bus_message_append(m, "v", "(ib)", static_cast<int>(in.byte()), static_cast<int>(in.byte() & 1));
    case 4:
      return sd_bus_message_append(m, "v", "i", static_cast<int>(in.byte()));
    case 5:
      // The 1 is the array's length, which sd-bus expects ahead of the elements.
      return sd_bus_message_append(m, "v", "as", 1, in.text(12).c_str());
    default: {
      // Ends the recursion whatever the input says. build starts at depth 0, so dictionaries nest
      // at depths 1, 2 and 3, and a variant at depth 3 that would nest again becomes a plain
      // string.
      if (depth > 2) return sd_bus_message_append(m, "v", "s", "deep");
      int r = sd_bus_message_open_container(m, 'v', "a{sv}");
      if (r >= 0) r = appendDictionary(m, in, depth + 1);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    }
  }
}

int appendDictionary(sd_bus_message* m, Input& in, int depth) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (uint8_t n = in.byte() % 8; r >= 0 && n > 0; --n) {
    const uint8_t pick = in.byte();
    // Picks 0 to 209 give a known key, for example 16 % 7 = 2 for "RadarProfile"; 210 to 255 give
    // free text. Picks are independent, so one dictionary can repeat a key.
    const std::string key = pick < 7 * 30 ? keys[pick % 7] : in.text(12);
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) r = appendVariant(m, in, depth);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Returns a message the caller must unref, or null when the input's payload could not be appended.
sd_bus_message* build(sd_bus* bus, Input& in, uint64_t cookie) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus, &m, "/com/orvane/Radar1", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged") < 0) {
    std::abort();
  }
  const int r = in.byte() % 8 == 0 ? sd_bus_message_append(m, "s", "not a dictionary") : appendDictionary(m, in, 0);
  // A message can be read only once sealed, and the rewind puts the read position back at the
  // start for the parser.
  if (r < 0 || sd_bus_message_seal(m, cookie, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) {
    sd_bus_message_unref(m);
    return nullptr;
  }
  return m;
}

// NameOwnerChanged with texts from the input, or of another shape.
sd_bus_message* buildOwnerChange(sd_bus* bus, Input& in, uint64_t cookie) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_signal(bus, &m, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged") < 0) {
    std::abort();
  }
  int r = 0;
  // Remainders 2 and 3 give the three strings the signal is defined with; 0 leaves out the last
  // one and 1 puts an integer in the middle.
  switch (in.byte() % 4) {
    case 0:
      r = sd_bus_message_append(m, "ss", in.text(12).c_str(), in.text(12).c_str());
      break;
    case 1:
      r = sd_bus_message_append(m, "sis", in.text(12).c_str(), static_cast<int>(in.byte()), in.text(12).c_str());
      break;
    default:
      r = sd_bus_message_append(m, "sss", in.text(12).c_str(), in.text(12).c_str(), in.text(12).c_str());
  }
  if (r < 0 || sd_bus_message_seal(m, cookie, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) {
    sd_bus_message_unref(m);
    return nullptr;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  // No bus to reach: the clients start disconnected with their defaults.
  static const int noBus = setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  // Function statics are initialised in the order control reaches them, so the bus address is set
  // before either client is constructed. Both clients outlive the call, so what one input leaves
  // in them meets the next.
  static scw::Impl::RadarStatus radar;
  static scw::Impl::GeoLocation geo;
  static sd_bus* bus = peerBus();
  static uint64_t cookie = 0;
  (void)noBus;
  quiet.clear();

  Input in(data, size);
  for (int which = 0; which < 2; ++which) {
    sd_bus_message* m = build(bus, in, ++cookie);
    // A rejected payload has still used up its input bytes; the loop goes on with the next client
    // and the bytes that follow.
    if (m == nullptr) continue;
    if (which == 0) {
      radar.parseProperties(m);
    } else {
      geo.parse(m);
    }
    sd_bus_message_unref(m);
  }
  if (sd_bus_message* m = buildOwnerChange(bus, in, ++cookie)) {
    scw::announcesNewOwner(m);
    sd_bus_message_unref(m);
  }
  radar.getFailure();
  geo.getPosition(in.real(), in.real());
  return 0;
}
