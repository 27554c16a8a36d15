// trackmerge's own services as a whole program: the configuration object on
// the bus and the unit description file it installs for the device's
// configuration framework.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/trackmerge/TrackmergeDevice.h"
#include "tests/support/PrivateUserDatabase.h"

namespace {

const char* const kUnitFile = "/etc/dev-conf/conf-units/api-def_selected-metadata_v0.yaml";
const char* const kUnitSource = "/usr/share/trackmerge/api-def_selected-metadata_v0.yaml";

class TrackmergeServices : public ::testing::Test {
 protected:
  privatebus::PrivateBus bus;
  e2e::TrackmergeDevice device;
};

TEST_F(TrackmergeServices, TheConfigurationObjectFailingStopsTheDaemonWithStatusOne) {
#ifndef SW_TEST_HOOKS
  GTEST_SKIP() << "needs a build with test hooks";
#endif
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
  cameraservices::Standin services(bus, {"--flag", "selected_metadata_events=1"});
  const auto run = device.run(SIGTERM);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.count("ERR: Error getting group from name: "), 1) << run.err;
  EXPECT_EQ(run.count("ERR: Failed to write selected metadata api-def file.\n"), 1) << run.err;
  EXPECT_EQ(run.journalOf("register").size(), 14u);
}

}  // namespace
