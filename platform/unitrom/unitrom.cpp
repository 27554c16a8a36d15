/*
 * Reads a sensor unit's serial number and variant from a key file into process-wide strings.
 * unitrom_init replaces both texts, the getters return pointers into them and unitrom_free empties
 * them, so a caller must be done with a pointer before the next init or free.
 */
#include "platform/unitrom/unitrom.h"

#include <glib.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "ovk/sys/DevicePath.h"

namespace {

// The memory chip of every sensor unit.
constexpr int memorySize = 65536;
constexpr int memoryAddress = 0x50;
constexpr int firstLinkBus = 4;

std::mutex mutex;  // guards the unit read last
std::string serial;
std::optional<std::string> variant;

}  // namespace

int unitrom_init(int size, int bus, int address) {
  // Buses count from firstLinkBus: bus 4 reads 0.conf and bus 6 reads 2.conf.
  if (size != memorySize || address != memoryAddress || bus < firstLinkBus) return -EINVAL;
  const std::string path = ovk::devicePath("/sim/unitrom/" + std::to_string(bus - firstLinkBus) + ".conf");
  GKeyFile* file = g_key_file_new();
  int result = 0;
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    result = -ENODEV;
  } else if (g_key_file_has_key(file, "unit", "init-error", nullptr)) {
    result = g_key_file_get_integer(file, "unit", "init-error", nullptr);
  }
  // A failed init leaves the texts of the unit read before in place.
  if (result >= 0) {
    // A missing key gives null, which becomes "" for the serial number and no value for the
    // variant; g_free accepts null.
    gchar* readSerial = g_key_file_get_string(file, "unit", "serial", nullptr);
    gchar* readVariant = g_key_file_get_string(file, "unit", "variant", nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    serial = readSerial != nullptr ? readSerial : "";
    variant = readVariant != nullptr ? std::optional<std::string>(readVariant) : std::nullopt;
    g_free(readSerial);
    g_free(readVariant);
  }
  g_key_file_free(file);
  return result;
}

const char* unitrom_get_front_serialnumber(void) {
  std::lock_guard<std::mutex> lock(mutex);
  return serial.c_str();
}

const char* unitrom_get_front_type_variant(void) {
  std::lock_guard<std::mutex> lock(mutex);
  return variant ? variant->c_str() : nullptr;
}

void unitrom_free(void) {
  std::lock_guard<std::mutex> lock(mutex);
  serial.clear();
  variant.reset();
}
