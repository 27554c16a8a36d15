/*
 * Runs linkstat against a temporary device tree and compares its output byte for byte. Each case
 * plants simulated links, unit memories and status logs, captures the log, and then checks both
 * the printed text and the logged error. The first test covers what is printed per channel, the
 * second which status logs are refused.
 */
#include "linktools/Linkstat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace linktools {
namespace {

namespace fs = std::filesystem;

// Writes the simulated inputs below a root of its own, so cases don't see each other's files.
// Channels are indexes here, while the output counts from 1.
struct Device {
  ovk::testing::TempDeviceRoot root;

  void link(int channel, const std::string& lines) const {
    root.writeFile("/sim/seriallink/" + std::to_string(channel), lines);
  }
  void unit(int channel, const std::string& keys) const {
    root.writeFile("/sim/unitrom/" + std::to_string(channel) + ".conf", "[unit]\n" + keys);
  }
  void statusLog(int channel, const std::string& content) const {
    root.writeFile("/tmp/seriallink" + std::to_string(channel) + ".log", content);
  }
};

// linkstat's whole output, with the logs owned by this test's user.
std::string output(uid_t owner = geteuid()) {
  // linkstat_run wants a FILE, so the text goes through an unnamed temporary file. The position
  // after the run is its length, which sizes the string before the rewind.
  std::FILE* out = std::tmpfile();
  linkstat_run(out, owner);
  std::string text(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  const size_t got = std::fread(text.data(), 1, text.size(), out);
  std::fclose(out);
  text.resize(got);
  return text;
}

TEST(Linkstat, PrintsEachChannelsUnitAndStatusLogByteForByte) {
  // The comment line inside shows that the log is copied as it stands and not parsed and written
  // anew.
  const std::string log = "[log]\nconnected=2\n# kept as written\ndisconnected=1\n";
  struct Case {
    const char* name;
    std::function<void(const Device&)> setUp;
    std::string output;
    std::string line;  // logged, when not empty
  } cases[] = {
      {"no links and no logs", [](const Device&) {}, "\n\n\n\n", ""},
      {"a known type with its suffix",
       [&](const Device& d) {
         // Index 1 is printed as "Channel 2". The empty lines around it belong to the other three
         // channels, as each channel's part ends with one.
         d.link(1, "2137\n");
         d.unit(1, "serial=S\n");
         d.statusLog(1, log);
       },
       "\nChannel 2: 2137-RE s/n:S\n" + log + "\n\n\n", ""},
      {"a type with a variant",
       [](const Device& d) {
         d.link(0, "2108\n");
         d.unit(0, "serial=A1\nvariant=V2\n");
       },
       "Channel 1: 2108-V2 s/n:A1\n\n\n\n\n", ""},
      {"a type whose variant is null",
       [](const Device& d) {
         // No variant key is given, and the type is printed without any suffix.
         d.link(3, "4108\n");
         d.unit(3, "serial=S\n");
       },
       "\n\n\nChannel 4: 4108 s/n:S\n\n", ""},
      {"any other type",
       [](const Device& d) {
         // 0x0834 is 2100 in decimal, which is how the type is printed. The variant is set to show
         // that it does not appear for this type.
         d.link(0, "0x0834\n");
         d.unit(0, "serial=S\nvariant=unused\n");
       },
       "Channel 1: 2100 s/n:S\n\n\n\n\n", ""},
      {"no unit",
       [](const Device& d) { d.link(0, "0\n"); },
       "Channel 1: Disconnected\n\n\n\n\n", ""},
      {"a failed memory init leaves the line open",
       [&](const Device& d) {
         // The header can be read but the unit's memory can't, so "Channel 3: " has been printed
         // already and the status log follows on the same line.
         d.link(2, "2100\n");
         d.unit(2, "serial=S\ninit-error=-5\n");
         d.statusLog(2, log);
       },
       "\n\nChannel 3: " + log + "\n\n", "Failed to initialize unitra eeprom:-5"},
      {"a link that fails its open",
       [](const Device& d) {
         // The planted numbers are errno values: 13 here gives "Permission denied", and 5 in the
         // read case gives "Input/output error".
         d.link(0, "2100\n");
         d.root.writeFile("/sim/seriallink/0.open-error", "13");
       },
       "\n\n\n\n", "Failed to open seriallink /dev/seriallink0 (13) (Permission denied), channel 1"},
      {"a link that has sent no header",
       [](const Device& d) { d.link(0, ""); },
       "\n\n\n\n", "Failed to read sensor unit header (110) (Connection timed out), channel 1"},
      {"a link that fails its read",
       [](const Device& d) {
         d.link(0, "2100\n");
         d.root.writeFile("/sim/seriallink/0.read-error", "5");
       },
       "\n\n\n\n", "Failed to read sensor unit header (5) (Input/output error), channel 1"},
  };
  for (const Case& c : cases) {
    Device device;
    c.setUp(device);
    ovk::log::CaptureForTest capture;
    EXPECT_EQ(output(), c.output) << c.name;
    if (c.line.empty()) {
      // A case without an expected line must log nothing at all, so unexpected errors fail it too.
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    } else {
      EXPECT_TRUE(capture.contains(LOG_ERR, c.line)) << c.name;
    }
  }
}

TEST(Linkstat, PrintsNothingOfAStatusLogThatIsNotARegularFileOfTheMonitor) {
  struct Case {
    const char* name;
    std::function<void(const Device&, const fs::path&)> plant;
    std::string line;
  } cases[] = {
      {"a symbolic link",
       [](const Device& d, const fs::path& path) {
         // The link's target is a readable, well-formed log of the right user, so only the link
         // itself can be the reason for the refusal.
         d.root.writeFile("/sim/secret", "[log]\nconnected=9\n");
         fs::create_symlink(d.root.at("/sim/secret"), path);
       },
       "Failed to open /tmp/seriallink0.log (40) (Too many levels of symbolic links)"},
      {"a FIFO", [](const Device&, const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
       "Failed to open /tmp/seriallink0.log (13) (Permission denied)"},
      {"a file of another user",
       [](const Device& d, const fs::path& path) {
         d.statusLog(0, "[log]\nconnected=9\n");
         // Giving a file away needs privilege, so this case fails when the test runs as an
         // ordinary user. The group argument of -1 leaves the group as it is.
         ASSERT_EQ(chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       "Failed to open /tmp/seriallink0.log (13) (Permission denied)"},
      {"a directory",
       [](const Device&, const fs::path& path) { fs::create_directories(path); },
       "Failed to open /tmp/seriallink0.log (13) (Permission denied)"},
  };
  for (const Case& c : cases) {
    Device device;
    // The directory must exist before the link or FIFO can be made in it.
    fs::create_directories(device.root.at("/tmp"));
    c.plant(device, device.root.at("/tmp/seriallink0.log"));
    ovk::log::CaptureForTest capture;
    // No link is simulated, so four empty lines, one per channel, are all that may appear.
    EXPECT_EQ(output(), "\n\n\n\n") << c.name;
    EXPECT_TRUE(capture.contains(LOG_ERR, c.line)) << c.name;
  }

  Device device;
  device.statusLog(0, "[log]\nconnected=9\n");
  // The file is fine and only the expected owner differs; -1 as a user id matches no file's owner.
  EXPECT_EQ(output(static_cast<uid_t>(-1)), "\n\n\n\n") << "no monitor user owns anything";
}

}  // namespace
}  // namespace linktools
