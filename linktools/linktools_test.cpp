/*
 * Tests the parts of the link monitor one by one: how headers become statuses, and how statuses
 * become bus events, overlay calls and counts in the status log. Events go to an in-process devbus
 * fake whose state is shared, so its fixture resets it around each test. Overlay calls reach a
 * real service process on a private bus, found through an environment variable. Log files live in
 * a temporary device root, and each fixture captures the log so that the error lines can be
 * checked too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linktools/LinkEvents.h"
#include "linktools/LinkStatus.h"
#include "linktools/Overlay.h"
#include "linktools/StatusLog.h"
#include "linktools/testing/LinkBench.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace linktools {
namespace {

namespace fs = std::filesystem;

// Header 0 gives status 2 and 0xFFFF gives 4. Any other header gives 1 when it equals the first
// unit seen, and 3 when it differs. In the second case 0xFFFF itself counts as the first unit, so
// 0x0834 after it is already a replacement. In the third the zeros are not remembered, so 0x0835
// becomes the first unit.
TEST(HeaderTracker, DerivesEachReadingsStatusFromTheFirstUnitSeen) {
  struct Case {
    const char* name;
    std::vector<SensorUnitHeader> headers;
    std::vector<int> statuses;
  } cases[] = {
      {"one unit that goes and comes back, then another",
       {0x0834, 0x0834, 0, 0x0834, 0x0835, 0xFFFF},
       {1, 1, 2, 1, 3, 4}},
      {"an unsupported unit first", {0xFFFF, 0x0834, 0xFFFF, 0, 0x0835}, {4, 3, 4, 2, 3}},
      {"nothing before the first unit", {0, 0, 0x0835, 0x0834}, {2, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    // A new tracker per case, since it remembers the first unit across calls.
    HeaderTracker tracker;
    std::vector<int> statuses;
    for (SensorUnitHeader header : c.headers) statuses.push_back(tracker.next(header));
    EXPECT_EQ(statuses, c.statuses) << c.name;
  }
}

class LinkEventsTest : public ::testing::Test {
 protected:
  // Reset before as well as after, so that neither earlier tests nor this one leave events or
  // refusals behind.
  void SetUp() override { devbus::resetForTest(); }
  void TearDown() override {
    // The record's events are released while the fake still knows them, before its state is
    // cleared.
    linkmond_free_events(record);
    devbus::resetForTest();
  }

  // Renders each sent event as its declaration id followed by " key=value" pairs, so that order
  // and content are compared in one go.
  std::vector<std::string> sent() const {
    std::vector<std::string> events;
    for (const auto& event : devbus::sentEventsForTest()) {
      std::string text = std::to_string(event.id);
      for (const auto& value : event.values) text += " " + value.key + "=" + value.value;
      events.push_back(text);
    }
    return events;
  }

  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  LinkChannel record;
};

TEST_F(LinkEventsTest, DeclaresTheFourEventsOfTheChannelsProducer) {
  record.channel = record.channelIndex = 2;
  ASSERT_TRUE(linkmond_declare_events(record));
  EXPECT_EQ(devbus::producersCreatedForTest(), std::vector<std::string>{"Seriallink 2"});
  std::vector<std::string> declared;
  for (const auto& declaration : devbus::declarationsForTest()) {
    std::string text = declaration.templateName;
    // A key declared without a value is shown as "?", which sets it apart from one with a default.
    for (const auto& key : declaration.keys) text += " " + key.key + "=" + (key.hasValue ? key.value : "?");
    declared.push_back(text);
  }
  EXPECT_EQ(declared, (std::vector<std::string>{
                          "com.orvane.ImageControl.Connected channel=? connected=0 description=No Error errorcode=0",
                          "com.orvane.ImageControl.UnsupportedSource channel=? unsupported=0",
                          "com.orvane.ImageControl.Disconnected channel=? disconnected=1",
                          "com.orvane.ImageControl.ConfigurationError channel=? configurationError=1",
                      }));
  EXPECT_EQ(record.activeStateCode, 0);
}

TEST_F(LinkEventsTest, ARefusedDeclarationIsLoggedWithTheChannelNumber) {
  devbus::refuseDeclarationsForTest(true);
  // Index 1 must be logged as channel 2.
  record.channel = 1;
  EXPECT_FALSE(linkmond_declare_events(record));
  EXPECT_TRUE(log.contains(LOG_ERR, "Could not declare external event, channel 2\n"));
}

TEST_F(LinkEventsTest, SwitchesTheInternalEventOnlyAfterTurningTheOldOneOff) {
  ASSERT_TRUE(linkmond_declare_events(record));
  // The ids are taken from the record, since the expected events are told apart only by the
  // declaration they were sent for.
  const unsigned connected = record.connectedDeclaration;
  const unsigned disconnected = record.disconnectedDeclaration;
  const std::string c = std::to_string(connected) + " channel=1 ";
  const std::string d = std::to_string(disconnected) + " channel=1 disconnected=";

  EXPECT_TRUE(send_link_events(record, LINK_STATUS_CONNECTED));
  EXPECT_TRUE(send_link_events(record, LINK_STATUS_DISCONNECTED));
  // 255 is the code the record holds while the disconnected event is on; the next steps check when
  // it is given up.
  EXPECT_EQ(record.activeStateCode, 255);

  // A refused send of the old internal event keeps it on.
  devbus::refuseSendsForTest(true);
  // The link is connected again, but the old event could not be turned off, so the code stays 255
  // and a later call can still turn it off.
  EXPECT_FALSE(send_link_events(record, LINK_STATUS_CONNECTED));
  EXPECT_TRUE(log.contains(LOG_ERR, "Failed to dispatch event: Sending refused\n"));
  EXPECT_EQ(record.activeStateCode, 255);
  devbus::refuseSendsForTest(false);

  EXPECT_TRUE(send_link_events(record, 9));  // unknown: no internal event
  EXPECT_EQ(record.activeStateCode, 32);
  // Five events from three successful calls: one for connected, two for disconnected, two for the
  // unknown status. The refused call in between leaves no trace. The last entry, disconnected=0,
  // shows that the old event was still known as on and is turned off at last.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        c + "connected=1 description=No Error errorcode=0",
                        c + "connected=0 description=No Error errorcode=0",
                        d + "1",
                        c + "connected=0 description=Unknown Error errorcode=32",
                        d + "0",
                    }));
}

// The overlay service on a private bus, as the daemon reaches it.
class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    // The service has to be started before its bus address is read from the bench's environment.
    bench.startOverlayService();
    bus = std::make_unique<ovk::testing::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS",
                                                    bench.environment()["DBUS_SYSTEM_BUS_ADDRESS"].c_str());
  }

  testing::LinkBench bench;
  // A pointer because the address is known only inside the constructor. Being declared after
  // bench, it is destroyed first, so the variable is restored before the bench goes away.
  std::unique_ptr<ovk::testing::ScopedEnv> bus;
  ovk::log::CaptureForTest log;
};

TEST_F(OverlayTest, RemovesTheOldTextAndShowsTheNewOne) {
  // The tests pass channel index 1, which the service sees as object 2.
  const std::string path = "/com/orvane/PrioritizedTextOverlay/2";
  // The rows cover a text only on the old side, only on the new side, on both, and on neither. An
  // unknown old status makes no call at all, while an unknown new one is noticed only after the
  // old text was removed.
  struct Case {
    int oldStatus;
    int newStatus;
    int result;
    std::vector<std::string> calls;
  } cases[] = {
      {2, 1, 0, {path + " Unset VIDEO_LOSS"}},
      {1, 2, 0, {path + " Set VIDEO_LOSS 0"}},
      {2, 2, 0, {path + " Unset VIDEO_LOSS", path + " Set VIDEO_LOSS 0"}},
      {3, 4, 0, {path + " Unset VIDEO_SOURCE_CONFIGURATION_ERROR", path + " Set VIDEO_SOURCE_UNSUPPORTED 0"}},
      {0, 1, 0, {}},
      {5, 2, -1, {}},
      {2, 5, -1, {path + " Unset VIDEO_LOSS"}},
  };
  // The bench's list of calls grows over the whole test, so each case compares only the calls
  // added since the one before.
  size_t seen = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(linkmond_overlay_set(1, c.oldStatus, c.newStatus), c.result) << c.oldStatus << "->" << c.newStatus;
    const auto calls = bench.overlayCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(seen), calls.end()), c.calls)
        << c.oldStatus << "->" << c.newStatus;
    seen = calls.size();
  }
  EXPECT_TRUE(log.contains(LOG_ERR, "linkmond_overlay_set: Unknown old link status (5)"));
  EXPECT_TRUE(log.contains(LOG_ERR, "linkmond_overlay_set: Failed to clean up previous overlay (-1)"));
  EXPECT_TRUE(log.contains(LOG_ERR, "linkmond_overlay_set: Unknown new link status (5)"));
  EXPECT_TRUE(log.contains(LOG_ERR, "linkmond_overlay_set: Failed to set new overlay (-1)"));
}

TEST_F(OverlayTest, AFailedOrUnansweredCallIsANegativeResult) {
  // The service now answers with an error. Going from 1 to 2 has no old text to remove, so the
  // failing call is the "Set" and the log line speaks of the new overlay.
  bench.setOverlayControl("fail", true);
  const int refused = linkmond_overlay_set(0, 1, 2);
  EXPECT_LT(refused, 0);
  // The same number must appear in both log lines and as the result, so the error is passed up
  // unchanged.
  EXPECT_TRUE(log.contains(LOG_ERR, "prioritized_text_overlay: Call failed, Overlay refused (" +
                                        std::to_string(refused) + ")"));
  EXPECT_TRUE(log.contains(LOG_ERR, "linkmond_overlay_set: Failed to set new overlay (" + std::to_string(refused) + ")"));

  bench.setOverlayControl("fail", false);
  bench.setOverlayControl("never-reply", true);
  // Going from 2 to 1 makes just the "Unset" call. Nobody answers it, so it ends after
  // overlayCallTimeoutUsec, which is 2 seconds.
  EXPECT_EQ(linkmond_overlay_set(0, 2, 1), -ETIMEDOUT) << "the call waits a bounded time";
  // Both calls did reach the service, the refused one and the unanswered one.
  EXPECT_EQ(bench.overlayCalls().size(), 2u);

  // Each overlay call opens its own connection, so a changed address takes effect at once. No
  // socket exists at this path.
  ovk::testing::ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bench.at("/run/none").string()).c_str());
  EXPECT_LT(linkmond_overlay_set(0, 1, 2), 0);
  bool acquireFailed = false;
  for (const auto& line : log.lines()) acquireFailed |= line.text.rfind("prioritized_text_overlay", 0) == 0;
  EXPECT_TRUE(acquireFailed);
}

class StatusLogTest : public ::testing::Test {
 protected:
  // Only the directory is made here; each test decides what lies at the log's path.
  void SetUp() override { fs::create_directories(root.at("/tmp")); }
  // "(none)" stands for a missing file, which keeps it apart from an empty one.
  std::string content() const { return root.readFile("/tmp/seriallink0.log").value_or("(none)"); }

  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
};

TEST_F(StatusLogTest, CreatesAMissingLogWithItsModeAndLeavesAnyPathThereAlone) {
  // This mask would cut 0664 down to 0600, so the mode check below passes only if the mode is set
  // explicitly after the open.
  const mode_t previous = umask(077);
  createStatusLog(0);
  // Restored at once, because the umask holds for the whole process and would affect files written
  // later.
  umask(previous);
  struct stat status;
  ASSERT_EQ(stat(root.at("/tmp/seriallink0.log").c_str(), &status), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  EXPECT_EQ(content(), "");

  root.writeFile("/tmp/seriallink0.log", "[log]\nconnected=3\n");
  createStatusLog(0);
  EXPECT_EQ(content(), "[log]\nconnected=3\n") << "the counts survive restarts";

  // The link points to a file that does not exist, which an ordinary creating open would make
  // through the link.
  fs::create_symlink(root.at("/sim/planted"), root.at("/tmp/seriallink1.log"));
  createStatusLog(1);
  EXPECT_FALSE(fs::exists(root.at("/sim/planted"))) << "nothing created through a link";
  // Finding something at the path is not an error, so neither the old log nor the link is
  // reported.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StatusLogTest, CountsEachReadingUnderItsStatusKey) {
  // The rows cover a fresh empty file, a missing key, a missing group and comments that must
  // survive. Statuses without a key of their own, none and 7, are counted as connected. A count of
  // 2147483647 stays there instead of wrapping round. The blank line after "# counts" comes from
  // GLib's own layout when it writes the file.
  struct Case {
    const char* before;
    int status;
    const char* after;
  } cases[] = {
      {"", LINK_STATUS_CONNECTED, "[log]\nconnected=1\n"},
      {"[log]\nconnected=4\n", LINK_STATUS_DISCONNECTED, "[log]\nconnected=4\ndisconnected=1\n"},
      {"# counts\n[log]\nreplaced=1\n", LINK_STATUS_REPLACED, "# counts\n\n[log]\nreplaced=2\n"},
      {"[other]\na=b\n", LINK_STATUS_UNSUPPORTED, "[other]\na=b\n\n[log]\nunsupported=1\n"},
      {"[log]\nconnected=1\n", LINK_STATUS_NONE, "[log]\nconnected=2\n"},
      {"[log]\nconnected=1\n", 7, "[log]\nconnected=2\n"},
      {"[log]\nconnected=2147483647\n", LINK_STATUS_CONNECTED, "[log]\nconnected=2147483647\n"},
  };
  for (const Case& c : cases) {
    root.writeFile("/tmp/seriallink0.log", c.before);
    EXPECT_TRUE(countStatus(0, c.status)) << c.before;
    EXPECT_EQ(content(), c.after) << c.before;
  }
  EXPECT_TRUE(log.lines().empty());
}

// In each case the count fails before anything is written, so the file must be the same
// afterwards, and a missing one must not be created.
TEST_F(StatusLogTest, ALogThatCannotBeReadOrCountedIsLeftAsItIs) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    const char* line;    // the start of the first line logged
  } cases[] = {
      {"no file", nullptr, "Failed to load /tmp/seriallink0.log: No such file or directory"},
      {"not a key file", "not a key file\n", "Failed to load /tmp/seriallink0.log: "},
      {"a count that is no number", "[log]\nconnected=many\n",
       "Error getting key connected from file /tmp/seriallink0.log: "},
  };
  for (const Case& c : cases) {
    // Removed first, so that the case without a file does not find the one left by an earlier test
    // step.
    fs::remove(root.at("/tmp/seriallink0.log"));
    if (c.before != nullptr) root.writeFile("/tmp/seriallink0.log", c.before);
    // The log is shared by all cases, and the number of lines is checked per case.
    log.clear();
    EXPECT_FALSE(countStatus(0, LINK_STATUS_CONNECTED)) << c.name;
    EXPECT_EQ(content(), c.before != nullptr ? c.before : "(none)") << c.name;
    const auto lines = log.lines();
    // One line names the cause and a second one says that the status was not logged.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    // Only the start is compared, since the rest of the message is GLib's wording.
    EXPECT_EQ(lines[0].text.rfind(c.line, 0), 0u) << c.name << ": " << lines[0].text;
    EXPECT_EQ(lines[1], (ovk::log::Line{LOG_ERR, "Failed to log status, channel 1"})) << c.name;
  }
}

}  // namespace
}  // namespace linktools
