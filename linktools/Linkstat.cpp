/*
 * Prints a report with one block per link: the attached unit, the link's status log and a blank
 * line. The unit part reads a single header from the device, which tells whether a unit is
 * attached and which type it is, then takes the serial number from the unit's memory. Problems go
 * to the system log, not the report, and the run moves on to the next channel.
 */
#include "linktools/Linkstat.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "linktools/LinkStatus.h"
#include "linktools/StatusLog.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "platform/seriallink/seriallink.h"
#include "platform/unitrom/unitrom.h"

namespace linktools {

namespace {

constexpr int unitMemorySize = 65536;
constexpr int unitMemoryAddress = 0x50;
// Channel 0 is on bus 4, so channel 3 is on bus 7.
constexpr int firstUnitBus = 4;
constexpr int headerWaitMs = 1000;

void printType(SensorUnitHeader header, std::FILE* out) {
  switch (header) {
    case 2107:
    case 2137:
      std::fprintf(out, "%d-RE", header);
      return;
    case 2108:
    case 2180:
    case 4108:
      // These types have variants: 2108 prints as "2108-" plus the variant, or as plain "2108"
      // when there is none.
      if (const char* variant = unitrom_get_front_type_variant()) {
        std::fprintf(out, "%d-%s", header, variant);
      } else {
        std::fprintf(out, "%d", header);
      }
      return;
    default:
      std::fprintf(out, "%d", header);
  }
}

}  // namespace

void print_unit_status(int channel, std::FILE* out) {
  const std::string path = "/dev/seriallink" + std::to_string(channel);
  const int fd = seriallink_open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    // A missing device node means the link doesn't exist here, which is not worth an error.
    if (errno != ENOENT) {
      ovk::log::write(LOG_ERR, "Failed to open seriallink %s (%d) (%s), channel %d", path.c_str(), errno,
                      std::strerror(errno), channel + 1);
    }
    return;
  }
  // A link that has not sent a header yet would hold the tool forever.
  pollfd readable{fd, POLLIN, 0};
  // Zero is a timeout. A poll error is negative and goes on to the read, which does its own error
  // check.
  const bool silent = poll(&readable, 1, headerWaitMs) == 0;
  // poll doesn't set errno on a timeout, so the message below would otherwise show an unrelated
  // error.
  if (silent) errno = ETIMEDOUT;
  SensorUnitHeader header = 0;
  // A silent link skips the read, which could block; a read of fewer than two bytes counts as
  // failed.
  if (silent || seriallink_read(fd, &header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    ovk::log::write(LOG_ERR, "Failed to read sensor unit header (%d) (%s), channel %d", errno, std::strerror(errno),
                    channel + 1);
    seriallink_close(fd);
    return;
  }
  std::fprintf(out, "Channel %d: ", channel + 1);
  if (header == 0) {
    std::fputs("Disconnected\n", out);
    unitrom_free();
    seriallink_close(fd);
    return;
  }
  const int r = unitrom_init(unitMemorySize, channel + firstUnitBus, unitMemoryAddress);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "Failed to initialize unitra eeprom:%d", r);
    seriallink_close(fd);
    return;
  }
  const std::string serial = unitrom_get_front_serialnumber();
  printType(header, out);
  std::fprintf(out, " s/n:%s\n", serial.c_str());
  unitrom_free();
  seriallink_close(fd);
}

void print_status_log(int channel, uid_t owner, std::FILE* out) {
  const std::string name = statusLogPath(channel);
  int error = 0;
  const int fd = openStatusLogForReading(ovk::devicePath(name), owner, &error);
  if (fd < 0) {
    // A log that doesn't exist yet is normal and stays quiet.
    if (error != ENOENT) ovk::log::write(LOG_ERR, "Failed to open %s (%d) (%s)", name.c_str(), error, std::strerror(error));
    return;
  }
  char byte;
  ssize_t got;
  while ((got = read(fd, &byte, 1)) == 1) std::fputc(byte, out);
  // The loop ends on 0 at the end of the file as well as on errors; a negative count is the error.
  if (got < 0) ovk::log::write(LOG_ERR, "Failed to read %s (%d) (%s)", name.c_str(), errno, std::strerror(errno));
  close(fd);
}

uid_t linkstat_log_owner() {
  const passwd* user = getpwnam("linkmond");
  return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
}

void linkstat_run(std::FILE* out, uid_t logOwner) {
  for (int channel = 0; channel < linkChannels; ++channel) {
    print_unit_status(channel, out);
    print_status_log(channel, logOwner, out);
    // Written even if the channel printed nothing, so the output always has one separator per
    // channel.
    std::fputc('\n', out);
  }
}

}  // namespace linktools
