// The statistics service on a bus configured like the device's system bus:
// any local caller may call it, only root may own its name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/privatebus/PrivateBus.h"
#include "tests/support/PrivateUserDatabase.h"
#include "trackmerge/tracking/FusedScene.h"
#include "trackmerge/tracking/FusionStatistics.h"
#include "trackmerge/tracking/StatisticsService.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;

// The reply's JSON text: busctl prints it as s "...".
nlohmann::json replyJson(const std::string& output) {
  // Output that does not open with this prefix, such as an error text, yields a null value, so the
  // caller's is_object() check fails and prints what came back.
  const std::string prefix = "s \"";
  if (output.rfind(prefix, 0) != 0) return nullptr;
  std::string text;
  // Undoes the quoting: a backslash is dropped and the character after it is taken as it stands,
  // so {\"a\":1} becomes {"a":1}. The reply ends at the first newline.
  for (std::size_t i = prefix.size(); i < output.size() && output[i] != '\n'; ++i) {
    if (output[i] == '\\' && i + 1 < output.size()) ++i;
    text += output[i];
  }
  text.pop_back();  // the closing quote
  // With exceptions off, malformed text gives a discarded value, which is not an object either.
  return nlohmann::json::parse(text, nullptr, false);
}

TEST(StatisticsService, AnyLocalCallerGetsTheFiguresOnlyRootOwnsTheName) {
  testsupport::PrivateUserDatabase users;
  users.addUser("sdk", 4500);
  ovk::testing::TempDir configDir;
  const fs::path config = configDir.path() / "system-like.conf";
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before the bus gets its path.
  std::ofstream(config) << testsupport::systemLikeBusConfig(fs::path(SW_SOURCE_DIR) / "trackmerge" / "resources" /
                                                            "com.orvane.TrackmergeConfig1.conf");
  privatebus::PrivateBus bus(config.string(), users.wrapper());
  testsupport::openWayTo(bus.socketPath());

  // The statistics are shared by the whole process, so counts left by earlier tests have to go
  // before exact figures can be expected.
  FusionStatistics::instance().summarizeAndReset(true);
  FusedScene scene;
  scene.channel = 2;
  // Constructing the message is what counts it; nothing is sent.
  FusedSceneMessage counted(scene);

  IDDAdapter service;  // runs as root, like the daemon
  // An empty user runs busctl without switching user, so the call is made as root. The result
  // pairs the exit status with the output.
  auto callAs = [&](const std::string& user, const char* includeEverything) {
    std::vector<std::string> command = user.empty() ? users.wrapper() : users.wrapperAsUser(user);
    command.insert(command.end(), {"/usr/bin/busctl", "--address=" + bus.address(), "call",
                                   "com.orvane.TrackmergeIDD1", "/com/orvane/TrackmergeIDD1",
                                   "com.orvane.TrackmergeIDD1", "SummarizeAndReset", "b", includeEverything});
    return testsupport::runCommand(command);
  };
  const auto stranger = callAs("sdk", "false");
  ASSERT_EQ(stranger.first, 0) << stranger.second;
  const nlohmann::json first = replyJson(stranger.second);
  ASSERT_TRUE(first.is_object()) << stranger.second;
  EXPECT_EQ(first.size(), 7u);
  EXPECT_EQ(first["fusion_messages_total"], 1u);

  const auto root = callAs("", "true");
  ASSERT_EQ(root.first, 0) << root.second;
  const nlohmann::json second = replyJson(root.second);
  ASSERT_TRUE(second.is_object()) << root.second;
  EXPECT_EQ(second.size(), 15u);
  EXPECT_EQ(second["fusion_messages_total"], 0u) << "the first call reset the figures";

  const auto squatter = testsupport::runCommand([&] {
    auto command = users.wrapperAsUser("sdk");
    command.insert(command.end(), {"/usr/bin/dbus-send", "--bus=" + bus.address(), "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.RequestName", "string:com.orvane.TrackmergeIDD1", "uint32:0"});
    return command;
  }());
  // A name that is merely taken would be answered with an ordinary reply code, not an error, so
  // AccessDenied shows that the bus policy refused the request.
  EXPECT_NE(squatter.second.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << squatter.second;
}

}  // namespace

}  // namespace trackmerge
