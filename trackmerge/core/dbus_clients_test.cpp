#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovk/sys/Log.h"
#include "platform/cameraservices/CameraServices.h"
#include "platform/privatebus/PrivateBus.h"
#include "trackmerge/core/DbusClients.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

// Only guards against a hang when something is broken.
constexpr auto kHangGuard = 20s;

// Callbacks of a client, recorded from the event-loop thread.
template <typename Entry>
class Calls {
 public:
  void add(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // An entry added before the call counts too, since the predicate is tested before sleeping.
  // False means the guard ran out; a surplus entry still returns true and is left to the caller's
  // comparison.
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return entries_.size() >= count; });
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

class DbusClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection = sdbus::createSystemBusConnection();
    connection->enterEventLoopAsync();
  }
  // The test body's locals, clients included, are destroyed before TearDown, so the event loop is
  // still running while they go away.
  void TearDown() override { connection->leaveEventLoop(); }

  // Sends a signal from a connection of its own, not the service's.
  void forgeSignal(const char* path, const char* interface, const char* member, int32_t value) {
    sd_bus* forger = nullptr;
    ASSERT_GE(sd_bus_new(&forger), 0);
    ASSERT_GE(sd_bus_set_address(forger, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(forger, 1), 0);
    ASSERT_GE(sd_bus_start(forger), 0);
    ASSERT_GE(sd_bus_emit_signal(forger, path, interface, member, "i", value), 0);
    // The signal may still be queued inside the connection, so it has to be flushed before the
    // close or it could be lost.
    sd_bus_flush_close_unref(forger);
  }

  ovk::log::CaptureForTest log;
  privatebus::PrivateBus bus;
  std::shared_ptr<sdbus::IConnection> connection;
};

bool waitUntil(const std::function<bool()>& done) {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(DbusClientsTest, RotationFollowsTheServiceOnlyAndAMissingChannelFails) {
  cameraservices::Standin services(bus, {"--rotation", "1=0"});
  Dbus::DbusVideoRotationFactory factory(connection);
  EXPECT_THROW(factory.create(2), sdbus::Error);
  auto rotation = factory.create(1);
  EXPECT_EQ(rotation->getRotation(), 0);

  // A signal from anyone but the service's owner changes nothing; the real
  // one sent after it shows it was handled.
  forgeSignal("/com/orvane/Rotation1/Channel/1", "com.orvane.Rotation1.Channel", "CurrentRotationChanged", 180);
  services.setRotation(1, 90);
  ASSERT_TRUE(waitUntil([&] { return rotation->getRotation() == 90; }));
  // Had the forged 180 been accepted, there would be a line from 0 to 180 and the last one would
  // start at 180.
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Rotation init to 0\n"},
                                                      {LOG_INFO, "Rotation changed to from 0 to 90\n"}}));

  services.removeChannel(1);
  EXPECT_THROW(factory.create(1), sdbus::Error);
}

TEST_F(DbusClientsTest, FeatureFlagsCallBackOnlyForChangedFlagsThatWereAskedFor) {
  cameraservices::Standin services(bus, {"--flag", "b_flag=1", "--flag", "a_flag=0", "--flag", "other=0"});
  Calls<std::pair<std::string, bool>> calls;
  Dbus::DbusFeatureFlag flags(connection, {"b_flag", "a_flag", "missing"},
                              [&](const std::string& name, bool enabled) { calls.add({name, enabled}); });
  // Lines come in name order although b_flag was asked for first, and the flag the service does
  // not have leaves no line.
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Feature a_flag is disabled\n"},
                                                      {LOG_INFO, "Feature b_flag is enabled\n"}}));
  EXPECT_TRUE(flags.isEnabled("b_flag"));
  EXPECT_FALSE(flags.isEnabled("a_flag"));
  EXPECT_FALSE(flags.isEnabled("missing"));

  services.emitFeaturesSet({"b_flag"});  // asked for, unchanged
  services.setFlag("other", true);        // not asked for
  services.setFlag("a_flag", true);       // asked for, changed
  // The a_flag change is made last, so a callback wrongly caused by either earlier step would be
  // in the list ahead of it.
  ASSERT_TRUE(calls.waitForCount(1));
  EXPECT_EQ(calls.entries(), (std::vector<std::pair<std::string, bool>>{{"a_flag", true}}));
  EXPECT_TRUE(flags.isEnabled("a_flag"));
}

TEST_F(DbusClientsTest, FeatureFlagServiceErrorsReachTheCreator) {
  cameraservices::Standin services(bus, {"--flag", "a_flag=1"});
  services.failGet("org.freedesktop.DBus.Error.Failed");
  EXPECT_THROW(Dbus::DbusFeatureFlag(connection, {"a_flag"}, nullptr), sdbus::Error);
}

TEST_F(DbusClientsTest, SystemdUnitReadsItsStateAndFollowsStartsAndStops) {
  // The name gets .service appended, then the hyphen and the dot become an underscore and their
  // hex code: - is 2d and . is 2e.
  EXPECT_EQ(Dbus::systemdUnitPath("my-unit"), "/org/freedesktop/systemd1/unit/my_2dunit_2eservice");
  cameraservices::Standin services(bus, {"--unit", "my-unit=static"});
  Calls<std::string> calls;
  Dbus::DbusSystemdUnitFactory factory(connection);
  auto unit = factory.create("my-unit", [&](const std::string& state) { calls.add(state); });
  EXPECT_EQ(unit->getState(), "static");
  services.setUnitState("activating", "start");  // ignored
  services.setUnitState("active", "running");
  services.setUnitState("inactive", "dead");
  ASSERT_TRUE(calls.waitForCount(2));
  // active is reported as enabled and inactive as disabled; the initial static came from the read
  // at creation and causes no callback.
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"enabled", "disabled"}));
  EXPECT_EQ(unit->getState(), "disabled");
  EXPECT_THROW(factory.create("other-unit", nullptr), sdbus::Error);
}

}  // namespace

}  // namespace trackmerge
