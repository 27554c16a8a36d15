// trackmerge's own services as a whole program: the configuration object on
// the bus and the unit description file it installs for the device's
// configuration framework.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/trackmerge/TrackmergeDevice.h"
#include "tests/support/PrivateUserDatabase.h"

namespace trackmerge {

namespace {

const char* const kUnitFile = "/etc/dev-conf/conf-units/api-def_selected-metadata_v0.yaml";
const char* const kUnitSource = "/usr/share/trackmerge/api-def_selected-metadata_v0.yaml";

class TrackmergeServices : public ::testing::Test {
 protected:
  privatebus::PrivateBus bus;
  TrackmergeDevice device;
};

TEST_F(TrackmergeServices, TheConfigurationObjectFailingStopsTheDaemonWithStatusOne) {
  for (const char* failure : {"create", "register"}) {
    SCOPED_TRACE(failure);
    cameraservices::Standin services(bus, {"--flag", "selected_metadata=0"});
    auto child = device.start({{"TRACKMERGE_CONFIG_OBJECT_FAILURE", failure}});
    const auto run = device.finish(*child);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.count("ERR: Failed to serve the configuration object: "), 1) << run.err;
    // The stop comes after start-up, which finishes first.
    EXPECT_EQ(run.journalOf("unregister").size(), 13u) << run.err;
  }
}

TEST_F(TrackmergeServices, TheUnitFileIsInstalledForTheGroupOrRemovedAsTheFlagsSay) {
  testsupport::PrivateUserDatabase users;
  users.addGroup("device-config", 4501);
  users.addGroup("sdk", 4500);  // the group of the daemon's sockets
  {
    cameraservices::Standin services(bus, {"--flag", "selected_metadata=1"});
    const auto run = device.run(SIGTERM, {}, users.wrapper());
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.count("ERR:"), 0) << run.err;
    EXPECT_EQ(device.readFile(kUnitFile), device.readFile(kUnitSource));
    struct stat status {};
    ASSERT_EQ(stat(device.at(kUnitFile).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_gid, 4501u);
  }
  {
    cameraservices::Standin services(bus, {"--flag", "selected_metadata=0", "--flag", "selected_metadata_events=0"});
    const auto run = device.run(SIGTERM, {}, users.wrapper());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(device.readFile(kUnitFile));
  }
}

TEST_F(TrackmergeServices, WithoutTheGroupTheUnitFileIsReportedAndStartUpGoesOn) {
  ASSERT_EQ(getgrnam("device-config"), nullptr) << "this machine has the group; the test needs it absent";
  cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata_events=1"});
  const auto run = device.run(SIGTERM);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR: Error getting group from name: "), 1) << run.err;
  EXPECT_EQ(run.count("ERR: Failed to write selected metadata api-def file.\n"), 1) << run.err;
  EXPECT_EQ(run.journalOf("register").size(), 14u);
}

// The statistics service of the running daemon answers any caller, also
// while the daemon stops.
TEST_F(TrackmergeServices, TheStatisticsServiceAnswersUntilTheDaemonStops) {
  cameraservices::Standin services(bus, {"--flag", "selected_metadata=0"});
  auto summarize = [&](const char* includeEverything) {
    return testsupport::runCommand({"/usr/bin/busctl", "--address=" + bus.address(), "call",
                                    "com.orvane.TrackmergeIDD1", "/com/orvane/TrackmergeIDD1",
                                    "com.orvane.TrackmergeIDD1", "SummarizeAndReset", "b", includeEverything});
  };
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread caller;
  const auto run = device.run(SIGTERM, {}, {}, "", [&] {
    const auto some = summarize("false");
    EXPECT_EQ(some.first, 0) << some.second;
    EXPECT_EQ(some.second.rfind("s \"{\\\"bounding_box_area_histogram\\\":", 0), 0u) << some.second;
    EXPECT_NE(some.second.find("track_durations_us_samples"), std::string::npos);
    EXPECT_EQ(some.second.find("snapshot_score_average"), std::string::npos);
    const auto all = summarize("true");
    EXPECT_NE(all.second.find("\\\"yuv_to_jpeg_retries\\\":0}"), std::string::npos) << all.second;
    // Calls keep coming while the daemon gets its signal.
    caller = std::thread([&] {
      while (!stop) answered += summarize("true").first == 0;
    });
    while (answered == 0) std::this_thread::yield();
  });
  stop = true;
  caller.join();
  ASSERT_TRUE(run.becameReady) << run.err;
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.journalOf("release").back(), "IDDAdapter");
}

}  // namespace

}  // namespace trackmerge
