// linkmond and linkstat as whole programs on simulated links, with the
// overlay and event stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "linktools/testing/LinkBench.h"
#include "tests/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using linktools::testing::LinkBench;

constexpr int startMs = 20000;  // generous: sanitized builds start slowly
constexpr int endMs = 30000;

// Adds up the counts of all statuses of one link, so a test can wait for the nth reading without
// knowing which status it gave.
int readings(const LinkBench& bench, int channel) {
  int total = 0;
  for (const auto& [key, count] : bench.statusCounts(channel)) total += count;
  return total;
}

// Takes the environment by value and returns the changed copy. The log lines then arrive in the
// child's err(), where the tests look for them.
std::map<std::string, std::string> withStderrLog(std::map<std::string, std::string> env) {
  env["DEVICE_LOG_STDERR"] = "1";
  return env;
}

void writeOwned(const LinkBench& bench, const std::string& systemPath, const std::string& content, uid_t owner) {
  std::ofstream(bench.at(systemPath)) << content;
  // A group of -1 leaves the group as it is. Giving a file to another user needs privileges, and a
  // failed assertion here leaves only this helper, not the test that called it.
  ASSERT_EQ(chown(bench.at(systemPath).c_str(), owner, static_cast<gid_t>(-1)), 0);
  // Set explicitly, so the mode does not depend on the umask of the test process.
  fs::permissions(bench.at(systemPath), static_cast<fs::perms>(0664));
}

// A file that cannot be opened reads as empty, so a comparison with expected text fails for it
// too.
std::string fileContent(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Channels count from 0 here and from 1 in the programs' output: the serial written for channel 0
// shows up under "Channel 1".
void writeUnit(const LinkBench& bench, int channel, const std::string& serial) {
  fs::create_directories(bench.at("/sim/unitrom"));
  std::ofstream(bench.at("/sim/unitrom/" + std::to_string(channel) + ".conf")) << "[unit]\nserial=" << serial << "\n";
}

const std::string connected = "com.orvane.ImageControl.Connected channel=1 ";

// Takes link 0 through seven readings and link 1 through one, then compares the overlay calls,
// events, status counts and log lines with that sequence.
TEST(Linkmond, HeadersGiveTheirStatusesOverlayTextsEventsAndCountsWhileLinkstatReadsAlong) {
  LinkBench bench;
  bench.startOverlayService();
  bench.sendHeaders(0, {0x0834});
  bench.sendHeaders(1, {0x0834});
  writeOwned(bench, "/tmp/seriallink1.log", "", bench.monitorUid());  // made beforehand, empty
  writeUnit(bench, 0, "S0");
  writeUnit(bench, 1, "S1");

  e2e::ChildProcess linkmond(LINKMOND_BINARY, {"-n"}, withStderrLog(bench.environment()), bench.wrapper());
  // Both links have counted their first header before the signal goes out, so the readings that
  // follow show that SIGHUP did not stop the monitors.
  ASSERT_TRUE(bench.waitUntil([&] { return readings(bench, 0) == 1 && readings(bench, 1) == 1; }, startMs));
  linkmond.sendSignal(SIGHUP);  // only logged

  // One header at a time: each is read, shown, sent and counted before the next.
  int read = 1;
  // The first header is already counted, so these five bring link 0 to 6 readings. The repeated
  // 0x0834 at the start checks a reading that changes nothing.
  for (std::uint16_t header : {0x0834, 0, 0x0834, 0x0835, 0xFFFF}) {
    bench.sendHeaders(0, {header});
    ++read;
    ASSERT_TRUE(bench.waitUntil([&] { return readings(bench, 0) == read; }, startMs)) << "header " << header;
  }

  // linkstat opens link 0 while linkmond reads it; both get the link's headers.
  e2e::ChildProcess linkstat(LINKSTAT_BINARY, {}, bench.environment(), bench.wrapper());
  // linkstat ends by itself. Waiting for it before the next header fixes what it prints: link 0
  // after six readings, with 65535 as its latest header.
  linkstat.wait(endMs);
  bench.sendHeaders(0, {0x0834});
  // Reading 7 is the first header, the five of the loop and this one.
  ASSERT_TRUE(bench.waitUntil([&] { return readings(bench, 0) == 7; }, startMs));

  linkmond.sendSignal(SIGTERM);
  linkmond.wait(endMs);
  ASSERT_TRUE(linkmond.exitedNormally()) << linkmond.err();
  EXPECT_EQ(linkmond.exitStatus(), 0);
  EXPECT_EQ(linkmond.out(), "Registering application ...");

  // Statuses 1, 1, 2, 1, 3, 4, 1: texts only where a status has one.
  const std::string path = "/com/orvane/PrioritizedTextOverlay/1";
  // The first two readings make no call, as there is no text to set or remove. From status 3 to 4
  // the old text is removed before the new one is set, and link 1, connected throughout, adds
  // nothing.
  EXPECT_EQ(bench.overlayCalls(), (std::vector<std::string>{
                                      path + " Set VIDEO_LOSS 0",
                                      path + " Unset VIDEO_LOSS",
                                      path + " Set VIDEO_SOURCE_CONFIGURATION_ERROR 0",
                                      path + " Unset VIDEO_SOURCE_CONFIGURATION_ERROR",
                                      path + " Set VIDEO_SOURCE_UNSUPPORTED 0",
                                      path + " Unset VIDEO_SOURCE_UNSUPPORTED",
                                  }))
      << linkmond.err();

  const std::string on = connected + "connected=true description=\"No Error\" errorcode=0";
  // Each reading sends a Connected event, even when nothing changed, as the second one shows. A
  // change adds an event for the state left, with false, and one for the state entered, with true,
  // in that order: the sixth reading therefore sends three.
  EXPECT_EQ(bench.sentEvents("Seriallink 0"),
            (std::vector<std::string>{
                on,
                on,
                connected + "connected=false description=\"No Error\" errorcode=0",
                "com.orvane.ImageControl.Disconnected channel=1 disconnected=true",
                on,
                "com.orvane.ImageControl.Disconnected channel=1 disconnected=false",
                connected + "connected=false description=\"Configuration Error\" errorcode=4",
                "com.orvane.ImageControl.ConfigurationError channel=1 configurationError=true",
                connected + "connected=false description=\"Unsupported Video Source\" errorcode=3",
                "com.orvane.ImageControl.ConfigurationError channel=1 configurationError=false",
                "com.orvane.ImageControl.UnsupportedSource channel=1 unsupported=true",
                on,
                "com.orvane.ImageControl.UnsupportedSource channel=1 unsupported=false",
            }));
  // The counts add up to the seven readings; 0x0834 was read four times, at 1, 2, 4 and 7.
  EXPECT_EQ(bench.statusCounts(0),
            (std::map<std::string, int>{{"connected", 4}, {"disconnected", 1}, {"replaced", 1}, {"unsupported", 1}}));
  EXPECT_EQ(fileContent(bench.at("/tmp/seriallink1.log")), "[log]\nconnected=1\n");

  // The log gives headers in decimal and channels from 1: 0x0834 on link 0 is "front_type 2100,
  // channel 1".
  for (const char* line : {"front_type 2100, channel 1", "front_type 0, channel 1", "front_type 2101, channel 1",
                           "front_type 65535, channel 1", "front_type 2100, channel 2",
                           "seriallink_signal_handler: SIGHUP"}) {
    EXPECT_NE(linkmond.err().find(line), std::string::npos) << line;
  }

  ASSERT_TRUE(linkstat.exitedNormally());
  EXPECT_EQ(linkstat.exitStatus(), 0);
  // Connected stands at 3 here and at 4 above, because linkstat ran before the seventh reading.
  const std::string log0 = "[log]\nconnected=3\ndisconnected=1\nreplaced=1\nunsupported=1\n";
  // Links 2 and 3 got no headers and print only an empty line each; the empty line before those
  // two closes channel 2.
  EXPECT_EQ(linkstat.out(), "Channel 1: 65535 s/n:S0\n" + log0 + "\nChannel 2: 2100 s/n:S1\n[log]\nconnected=1\n\n\n\n");
}

// Gives links 0 to 2 a log that linkmond must refuse (a symbolic link, a FIFO, another user's
// file) and link 3 a proper one. The refused logs must stay as they were while their links are
// still read and send events.
TEST(Linkmond, StatusLogsThatAreNotRegularFilesOfTheMonitorAreNeitherFollowedNorCounted) {
  LinkBench bench;
  bench.startOverlayService();
  const std::string victim = "[log]\nconnected=41\n";
  std::ofstream(bench.at("/sim/victim")) << victim;
  fs::create_symlink(bench.at("/sim/victim"), bench.at("/tmp/seriallink0.log"));
  // A FIFO can block whoever opens it. The wait for a second event on this link would run out if
  // its monitor got stuck there.
  ASSERT_EQ(mkfifo(bench.at("/tmp/seriallink1.log").c_str(), 0666), 0);
  const uid_t someoneElse = 65534;
  writeOwned(bench, "/tmp/seriallink2.log", "[log]\nconnected=3\n", someoneElse);
  // The accepted log starts at 5, so the two readings below must make it 6 and then 7; starting
  // again from zero would be noticed.
  writeOwned(bench, "/tmp/seriallink3.log", "[log]\nconnected=5\n", bench.monitorUid());
  for (int channel = 0; channel < 4; ++channel) {
    bench.sendHeaders(channel, {0x0834});
    writeUnit(bench, channel, "S" + std::to_string(channel));
  }

  e2e::ChildProcess linkmond(LINKMOND_BINARY, {"-n"}, withStderrLog(bench.environment()), bench.wrapper());
  // Every link has read its first header (its Connected event is out); a
  // second header on each: the first one's counting step is behind us once
  // the second one's events are out.
  ASSERT_TRUE(bench.waitUntil(
      [&] {
        // Links 0 to 2 never get a count, so their events are the only sign that a header was
        // read.
        for (int channel = 0; channel < 4; ++channel) {
          if (bench.sentEvents("Seriallink " + std::to_string(channel)).empty()) return false;
        }
        return readings(bench, 3) == 6;
      },
      startMs));
  for (int channel = 0; channel < 4; ++channel) bench.sendHeaders(channel, {0x0834});
  ASSERT_TRUE(bench.waitUntil(
      [&] {
        for (int channel = 0; channel < 3; ++channel) {
          // Each reading sends at least one event, so two of them mean that the second header was
          // read.
          if (bench.sentEvents("Seriallink " + std::to_string(channel)).size() < 2) return false;
        }
        return readings(bench, 3) == 7;
      },
      startMs));
  linkmond.sendSignal(SIGTERM);
  linkmond.wait(endMs);
  EXPECT_EQ(linkmond.exitStatus(), 0) << linkmond.err();

  // The file behind the symbolic link must be untouched, and the link and the FIFO must still be
  // there rather than replaced by regular files.
  EXPECT_EQ(fileContent(bench.at("/sim/victim")), victim);
  EXPECT_TRUE(fs::is_symlink(bench.at("/tmp/seriallink0.log")));
  EXPECT_TRUE(fs::is_fifo(bench.at("/tmp/seriallink1.log")));
  EXPECT_EQ(fileContent(bench.at("/tmp/seriallink2.log")), "[log]\nconnected=3\n");
  EXPECT_EQ(fileContent(bench.at("/tmp/seriallink3.log")), "[log]\nconnected=7\n");
  // The first text is the system's message for ELOOP, which an open with O_NOFOLLOW gives on a
  // symbolic link. File names count links from 0 and messages from 1, so seriallink0.log goes with
  // channel 1.
  for (const char* line : {"Failed to load /tmp/seriallink0.log: Too many levels of symbolic links",
                           "Failed to log status, channel 1", "Failed to load /tmp/seriallink1.log: Permission denied",
                           "Failed to log status, channel 2", "Failed to load /tmp/seriallink2.log: Permission denied",
                           "Failed to log status, channel 3"}) {
    EXPECT_NE(linkmond.err().find(line), std::string::npos) << line;
  }
  // Channel 4 is link 3, the one whose log is accepted.
  EXPECT_EQ(linkmond.err().find("Failed to log status, channel 4"), std::string::npos);

  // Runs after linkmond has ended, so the logs no longer change. linkstat refuses the same three
  // logs but still prints each link's header and serial and exits with 0.
  e2e::ChildProcess linkstat(LINKSTAT_BINARY, {}, withStderrLog(bench.environment()), bench.wrapper());
  linkstat.wait(endMs);
  EXPECT_EQ(linkstat.exitStatus(), 0);
  EXPECT_EQ(linkstat.out(),
            "Channel 1: 2100 s/n:S0\n\nChannel 2: 2100 s/n:S1\n\nChannel 3: 2100 s/n:S2\n\n"
            "Channel 4: 2100 s/n:S3\n[log]\nconnected=7\n\n");
  for (const char* line : {"Failed to open /tmp/seriallink0.log (40) (Too many levels of symbolic links)",
                           "Failed to open /tmp/seriallink1.log (13) (Permission denied)",
                           "Failed to open /tmp/seriallink2.log (13) (Permission denied)"}) {
    EXPECT_NE(linkstat.err().find(line), std::string::npos) << line;
  }
}

// Links 0 and 1 come before the refused one, so linkmond has to stop what it started for them and
// end without a signal from the test.
TEST(Linkmond, ARefusedDeclarationStopsTheStartedChannelsAndExitsWithOne) {
  LinkBench bench;
  bench.startOverlayService();
  bench.sendHeaders(0, {0x0834});
  bench.sendHeaders(1, {0});
  fs::create_directories(bench.at("/sim/devbus"));
  // The refusal names the link counted from 0; the error expected below calls it channel 3.
  std::ofstream(bench.at("/sim/devbus/refuse-declarations")) << "Seriallink 2\n";

  e2e::ChildProcess linkmond(LINKMOND_BINARY, {"-n"}, withStderrLog(bench.environment()), bench.wrapper());
  linkmond.wait(endMs);
  // If the started channels kept running, wait() would kill the process and this would fail.
  ASSERT_TRUE(linkmond.exitedNormally()) << linkmond.err();
  EXPECT_EQ(linkmond.exitStatus(), 1);
  EXPECT_NE(linkmond.err().find("Could not declare external event, channel 3"), std::string::npos) << linkmond.err();
  EXPECT_NE(linkmond.err().find("Failed to declare events"), std::string::npos);
  // Sanitizer reports carry this word on standard error, so in a sanitized build a fault during
  // the early shutdown is caught even if the exit status is right.
  EXPECT_EQ(linkmond.err().find("Sanitizer"), std::string::npos) << linkmond.err();
}

// Each case must end by itself with status 1 and its own message. No overlay service is started
// and no header is sent, so only the accounts and the arguments make the difference.
TEST(Linkmond, StartUpFailuresExitWithOne) {
  struct Case {
    const char* name;
    // An empty initializer keeps the default accounts, so the unknown option is the only thing
    // wrong in its case.
    linktools::testing::Accounts accounts;
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {"no user", {false, true}, {"-n"}, "Couldn't get uid for user \"linkmond\""},
      {"no group", {true, false}, {"-n"}, "Couldn't get gid for group \"video\""},
      {"unknown option", {}, {"-n", "--bogus"}, "Unknown option --bogus\nTry -? or --help for more information.\n"},
  };
  for (const Case& c : cases) {
    LinkBench bench(c.accounts);
    e2e::ChildProcess linkmond(LINKMOND_BINARY, c.args, withStderrLog(bench.environment()), bench.wrapper());
    linkmond.wait(endMs);
    ASSERT_TRUE(linkmond.exitedNormally()) << c.name;
    EXPECT_EQ(linkmond.exitStatus(), 1) << c.name;
    EXPECT_NE(linkmond.err().find(c.line), std::string::npos) << c.name << ": " << linkmond.err();
  }
}

}  // namespace
