// The regional settings client against the stand-in service on a private bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>

#include "app/regional/RegionalSettings.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

using Dictionary = std::vector<std::pair<std::string, std::string>>;

// The client reports this failure with code 0, whose system error text is "Success". It follows a
// more precise line about the cause.
const std::string failedToInitialize = "RegionalSettings: Failed to initialize settings: Success. Error code: 0\n";
const ovk::log::Line awaiting = {
    LOG_INFO, "RegionalSettings: Waiting for com.orvane.RegionalSettings1; lengths are metric until it is up\n"};

// Runs the default GLib context, where the client dispatches its signals,
// until the unit is the wanted one (a failure after a generous time).
bool dispatchUntil(const scw::Impl::RegionalSettings& settings, const std::string& unit) {
  // A steady clock, so that a change of the wall time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Wakes the iteration now and then, so that the deadline is seen.
  const guint tick = g_timeout_add(100, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (settings.getLengthUnit() != unit && std::chrono::steady_clock::now() < deadline) {
    // TRUE blocks until some source is ready. With no signal coming, only the 100 ms tick makes it
    // return and lets the loop condition look at the clock again.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  // The loop ends on a match or on the deadline, so the unit decides the result. A mismatch is a
  // non-fatal failure; callers whose next steps depend on the unit wrap the call in ASSERT_TRUE.
  if (settings.getLengthUnit() == unit) return true;
  ADD_FAILURE() << "the unit stayed " << settings.getLengthUnit();
  return false;
}

// Gives each test a bus of its own and a log capture. Services and clients are locals of the test
// body, so they are gone before the bus is.
class RegionalSettingsTest : public ::testing::Test {
 protected:
  regionalsettings::PrivateBus bus_;
  ovk::log::CaptureForTest log_;
};

// A service that comes up after the client (or never, on a device without
// it): metric and one line until then; its setting once it is up, its
// changes after, and its setting again when it starts anew.
TEST_F(RegionalSettingsTest, AServiceThatComesUpLaterIsReadAndFollowed) {
  // With no service on the bus the first call fails as unknown, which counts as a successful
  // start: the client listens and holds metric.
  scw::Impl::RegionalSettings settings;
  EXPECT_EQ(settings.getLengthUnit(), "metric");
  EXPECT_TRUE(settings.isListeningForTest());
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{awaiting}));
  {
    auto service = bus_.startRegionalSettings("us_customary");
    ASSERT_TRUE(dispatchUntil(settings, "us_customary"));
    bus_.setLengthUnit("metric");
    ASSERT_TRUE(dispatchUntil(settings, "metric"));
  }
  // The client holds metric here, so starting with the other unit means the wait can only end if
  // the new service was read.
  auto service = bus_.startRegionalSettings("us_customary");
  ASSERT_TRUE(dispatchUntil(settings, "us_customary"));
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{awaiting}));
}

TEST_F(RegionalSettingsTest, ReadsTheSettingAndFollowsItsChanges) {
  // Up before the client, so the constructor's blocking read finds it and no waiting line is
  // logged.
  auto service = bus_.startRegionalSettings("metric");
  scw::Impl::RegionalSettings settings;
  EXPECT_EQ(settings.getLengthUnit(), "metric");
  bus_.setLengthUnit("us_customary");
  dispatchUntil(settings, "us_customary");
  bus_.setLengthUnit("metric");
  dispatchUntil(settings, "metric");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RegionalSettingsTest, AnUnknownUnitInAChangeIsLoggedAndListeningGoesOn) {
  // Starts from us_customary so that the wait for metric below cannot end before both signals have
  // been dispatched.
  auto service = bus_.startRegionalSettings("us_customary");
  scw::Impl::RegionalSettings settings;
  EXPECT_EQ(settings.getLengthUnit(), "us_customary");
  bus_.setLengthUnit("furlongs");
  bus_.setLengthUnit("metric");
  dispatchUntil(settings, "metric");
  // Signals are handled in order, so the bad one came first and changed nothing.
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{
                              {LOG_ERR, "RegionalSettings: Got unknown length unit 'furlongs' from regional settings\n"}}));
}

// Covers the outcomes of parsing the first reply. Unknown keys are only logged and the client goes
// on listening, while an unknown unit fails the start and closes the connection. The last case
// shows that entries are applied one by one: us_customary is stored before "cubits" fails the
// reply, and it stays although nothing is followed any more.
TEST_F(RegionalSettingsTest, TheFirstReplyDecidesTheStartingState) {
  struct Case {
    const char* name;
    Dictionary reply;
    const char* unit;
    bool listening;
    std::vector<ovk::log::Line> log;
  };
  const Case cases[] = {
      {"empty dictionary", {}, "metric", true, {}},
      {"unknown key after the unit", {{"LengthUnit", "us_customary"}, {"Language", "sv"}}, "us_customary", true,
       {{LOG_ERR, "RegionalSettings: Got unknown key 'Language' from regional settings\n"}}},
      {"unknown key alone", {{"Language", "sv"}}, "metric", true,
       {{LOG_ERR, "RegionalSettings: Got unknown key 'Language' from regional settings\n"}}},
      {"unknown unit", {{"LengthUnit", "cubits"}}, "metric", false,
       {{LOG_ERR, "RegionalSettings: Got unknown length unit 'cubits' from regional settings\n"},
        {LOG_ERR, failedToInitialize}}},
      {"valid unit before an unknown one", {{"LengthUnit", "us_customary"}, {"LengthUnit", "cubits"}},
       "us_customary", false,
       {{LOG_ERR, "RegionalSettings: Got unknown length unit 'cubits' from regional settings\n"},
        {LOG_ERR, failedToInitialize}}},
  };
  auto service = bus_.startRegionalSettings("metric");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes what the running service answers. Each case then needs a new client, because the
    // first reply is read in the constructor.
    bus_.setConfiguration(c.reply);
    log_.clear();
    scw::Impl::RegionalSettings settings;
    EXPECT_EQ(settings.getLengthUnit(), c.unit);
    EXPECT_EQ(settings.isListeningForTest(), c.listening);
    EXPECT_EQ(log_.lines(), c.log);
    // A closed client would never see the change, and the wait would run to its deadline.
    if (!c.listening) continue;
    // The unit the client does not hold, so that the wait needs a real change: a case that ends in
    // metric is switched to us_customary, and the other way round.
    const std::string other = std::string(c.unit) == "metric" ? "us_customary" : "metric";
    bus_.setLengthUnit(other);
    dispatchUntil(settings, other);
  }
}

TEST_F(RegionalSettingsTest, ServiceErrorsLeaveItDisconnectedAndMetric) {
  auto service = bus_.startRegionalSettings("us_customary");
  // An error other than an unknown service fails the start. The service is set to us_customary, so
  // metric below shows that nothing was taken from it.
  bus_.setGetConfigurationError("com.orvane.Error.Broken");
  scw::Impl::RegionalSettings settings;
  EXPECT_EQ(settings.getLengthUnit(), "metric");
  EXPECT_FALSE(settings.isListeningForTest());
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{
                              {LOG_ERR, "RegionalSettings: get configuration error: configured failure\n"},
                              {LOG_ERR, failedToInitialize}}));
}

TEST(RegionalSettingsWithoutBus, AnUnreachableBusIsLoggedAndMetric) {
  ovk::testing::TempDir dir;
  // A socket path inside a fresh temporary directory, where nothing listens. The variable has to
  // be set before the client is built, since the constructor opens the bus.
  const std::string address = "unix:path=" + (dir.path() / "no_bus").string();
  ovk::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
  ovk::log::CaptureForTest log;
  scw::Impl::RegionalSettings settings;
  EXPECT_EQ(settings.getLengthUnit(), "metric");
  EXPECT_FALSE(settings.isListeningForTest());
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(log.lines().size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the line is left open because it carries the system's error.
  EXPECT_EQ(log.lines()[0].text.rfind("RegionalSettings: Failed to open sd bus: ", 0), 0u) << log.lines()[0].text;
}

}  // namespace
