// Who may call the configuration service, on a bus configured like the
// device's system bus (deny by default, trackmerge's policy file included),
// with users and groups of a private user database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/support/PrivateUserDatabase.h"
#include "trackmerge/core/DeviceConfigService.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;

using testsupport::runCommand;
using testsupport::systemLikeBusConfig;

// The same Get is sent as root, as a member of device-config and as a user outside that group. The
// first two must get the same answer and the third must be turned away by the bus policy.
TEST(ConfigServiceAccess, OnlyRootAndTheDeviceConfigGroupMayCall) {
  testsupport::PrivateUserDatabase users;
  users.addUser("sdk", 4500);
  users.addUser("configurator", 4502);
  users.addGroup("device-config", 4501, {"configurator"});

  ovk::testing::TempDir configDir;
  const fs::path config = configDir.path() / "system-like.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the bus is given its path.
  std::ofstream(config) << systemLikeBusConfig(fs::path(SW_SOURCE_DIR) / "trackmerge" / "resources" /
                                               "com.orvane.TrackmergeConfig1.conf");
  privatebus::PrivateBus bus(config.string(), users.wrapper());
  testsupport::openWayTo(bus.socketPath());

  // The service runs as root, like the daemon.
  std::shared_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection("com.orvane.TrackmergeConfig1");
  ConfigApiObject object(connection, "/com/orvane/TrackmergeConfig1", getDefaultConfiguration(),
                         (configDir.path() / "config.json").string(), [](std::shared_ptr<Message>) { return true; });
  // The loop runs on its own thread, so this thread can block in runCommand while the service
  // answers.
  connection->enterEventLoopAsync();

  auto getAs = [&](const std::string& user) {
    // An empty user name takes the plain wrapper, which serves for the root call.
    std::vector<std::string> command = user.empty() ? users.wrapper() : users.wrapperAsUser(user);
    // "ssss" is the D-Bus signature of the four strings that follow: unit id, version, property
    // path and request. The request stays empty because Get takes nothing from it.
    command.insert(command.end(), {"/usr/bin/busctl", "--address=" + bus.address(), "call",
                                   "com.orvane.TrackmergeConfig1", "/com/orvane/TrackmergeConfig1",
                                   "com.orvane.DeviceConfig1", "Get", "ssss", "best-snapshot", "1", "enabled", ""});
    return runCommand(command);
  };
  const auto root = getAs("");
  EXPECT_EQ(root.first, 0) << root.second;
  // busctl prints the reply signature first, then the values: "bs" is a boolean and a string, and
  // the quotes inside the JSON string come out escaped. The false is the default of "enabled".
  EXPECT_EQ(root.second, "bs true \"{\\\"data\\\":false}\"\n");
  const auto member = getAs("configurator");
  EXPECT_EQ(member.first, 0) << member.second;
  EXPECT_EQ(member.second, root.second);
  const auto stranger = getAs("sdk");
  EXPECT_NE(stranger.first, 0);
  // busctl names the error by its errno text; dbus-send by its name.
  EXPECT_EQ(stranger.second, "Call failed: Access denied\n");
  const auto strangerByName = runCommand([&] {
    auto command = users.wrapperAsUser("sdk");
    command.insert(command.end(), {"/usr/bin/dbus-send", "--bus=" + bus.address(), "--print-reply",
                                   "--dest=com.orvane.TrackmergeConfig1", "/com/orvane/TrackmergeConfig1",
                                   "com.orvane.DeviceConfig1.Get", "string:best-snapshot", "string:1", "string:",
                                   "string:"});
    return command;
  }());
  // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
  // test.
  EXPECT_EQ(strangerByName.second.rfind("Error org.freedesktop.DBus.Error.AccessDenied", 0), 0u) << strangerByName.second;

  // Nobody but root may own the service's names.
  const auto squatter = runCommand([&] {
    // The configurator may call the service, so a refusal here shows that the right to call does
    // not bring the right to own a name.
    auto command = users.wrapperAsUser("configurator");
    command.insert(command.end(), {"/usr/bin/dbus-send", "--bus=" + bus.address(), "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.RequestName", "string:com.orvane.TrackmergeIDD1", "uint32:0"});
    return command;
  }());
  EXPECT_NE(squatter.second.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << squatter.second;
  // Stops the loop thread before the locals are destroyed; object goes before connection, and no
  // call may be dispatched to it by then.
  connection->leaveEventLoop();
}

}  // namespace

}  // namespace trackmerge
