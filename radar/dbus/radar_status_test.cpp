// The radar-status client against the stand-in radar service on a private bus.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <map>

#include "ovk/sys/Log.h"
#include "platform/propertyservices/PropertyServices.h"
#include "radar/dbus/RadarStatus.h"

namespace {

using Failures = std::map<std::string, bool>;
using propertyservices::PropertyService;

const ovk::log::Line failedToInitialize{LOG_ERR, "RadarStatus: Failed to initialize settings: Success. Error code: 0\n"};
const ovk::log::Line awaiting{
    LOG_WARNING, "RadarStatus: Waiting for com.orvane.Radar1; the radar counts as enabled, profile \"area\", until it is up\n"};

// Runs the default GLib context, where the client handles its signals,
// until the condition holds (a failure after a generous time).
template <typename Condition>
bool dispatchUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Wakes the iteration now and then, so that the deadline is seen.
  const guint tick = g_timeout_add(100, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (!condition() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (condition()) return true;
  ADD_FAILURE() << "the status never came";
  return false;
}

class RadarStatusTest : public ::testing::Test {
 protected:
  regionalsettings::PrivateBus bus_;
  ovk::log::CaptureForTest log_;
};

// A radar service that comes up after the client: the defaults and one line
// until then; the user's switch and profile once it is up, their changes
// after, and the properties again when it starts anew.
TEST_F(RadarStatusTest, AServiceThatComesUpLaterIsReadAndFollowed) {
  scw::Impl::RadarStatus status;
  EXPECT_TRUE(status.getIsEnabled());
  EXPECT_EQ(status.getRadarProfile(), "area");
  EXPECT_TRUE(status.getFailure().empty());
  EXPECT_TRUE(status.isListeningForTest());
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{awaiting}));
  {
    auto service = PropertyService::startRadar(
        bus_, {"--bool", "Enabled=false", "--string", "RadarProfile=road", "--failure", "antenna=true"});
    ASSERT_TRUE(dispatchUntil([&] { return !status.getIsEnabled() && status.getRadarProfile() == "road"; }));
    EXPECT_EQ(status.getFailure(), (Failures{{"antenna", true}}));
    service->setBool("Enabled", true);
    ASSERT_TRUE(dispatchUntil([&] { return status.getIsEnabled(); }));
    service->leave();
  }
  auto service = PropertyService::startRadar(bus_, {"--bool", "Enabled=false", "--string", "RadarProfile=zone"});
  ASSERT_TRUE(dispatchUntil([&] { return !status.getIsEnabled() && status.getRadarProfile() == "zone"; }));
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{awaiting}));

  // The facade reaches one such client.
  scw::Dbus::RadarStatus::init();
  EXPECT_FALSE(scw::Dbus::RadarStatus::getIsEnabled());
  EXPECT_EQ(scw::Dbus::RadarStatus::getRadarProfile(), "zone");
}

TEST_F(RadarStatusTest, ReadsEveryPropertyAndFollowsTheirChanges) {
  auto service = PropertyService::startRadar(
      bus_, {"--bool", "Enabled=false", "--string", "RadarProfile=zone", "--failure", "antenna=true", "--failure",
             "temperature=false", "--failure", "antenna=false", "--double", "Unrelated=2.5"});
  scw::Impl::RadarStatus status;
  EXPECT_FALSE(status.getIsEnabled());
  EXPECT_EQ(status.getRadarProfile(), "zone");
  EXPECT_EQ(status.getFailure(), (Failures{{"antenna", true}, {"temperature", false}}));
  EXPECT_TRUE(status.isListeningForTest());

  service->setBool("Enabled", true);
  dispatchUntil([&] { return status.getIsEnabled(); });
  // A name already reported keeps its first value; a new one is added.
  service->addFailure("temperature", true);
  service->addFailure("power", true);
  dispatchUntil([&] { return status.getFailure().count("power") > 0; });
  EXPECT_EQ(status.getFailure(), (Failures{{"antenna", true}, {"temperature", false}, {"power", true}}));
  // Values of another type are skipped and later ones still taken.
  service->setString("Enabled", "no");
  service->setBool("RadarProfile", true);
  service->setString("RadarProfile", "fence");
  dispatchUntil([&] { return status.getRadarProfile() == "fence"; });
  EXPECT_TRUE(status.getIsEnabled());

  // After the service has gone the last values stay.
  service->leave();
  EXPECT_EQ(status.getRadarProfile(), "fence");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RadarStatusTest, AChangeSentByAConnectionThatDoesNotOwnTheNameIsIgnored) {
  auto service = PropertyService::startRadar(bus_);
  scw::Impl::RadarStatus status;

  sd_bus* impostor = nullptr;
  ASSERT_GE(sd_bus_open_system(&impostor), 0);
  sd_bus_message* signal = nullptr;
  ASSERT_GE(sd_bus_message_new_signal(impostor, &signal, "/com/orvane/Radar1", "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged"),
            0);
  ASSERT_GE(sd_bus_message_append(signal, "sa{sv}as", "com.orvane.Radar1", 1, "RadarProfile", "s", "spoofed", 0), 0);
  ASSERT_GE(sd_bus_send(impostor, signal, nullptr), 0);
  sd_bus_message_unref(signal);
  // The daemon handles a connection's messages in order: once it answered
  // this call it has routed the signal, before anything the service sends.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetId", &error, nullptr, ""),
            0);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(impostor);

  service->setString("RadarProfile", "owner");
  std::vector<std::string> seen;
  dispatchUntil([&] {
    seen.push_back(status.getRadarProfile());
    return seen.back() == "owner";
  });
  for (const auto& profile : seen) EXPECT_NE(profile, "spoofed");
}

TEST_F(RadarStatusTest, AFailingOrSilentServiceLeavesTheDefaults) {
  auto service = PropertyService::startRadar(bus_, {"--string", "RadarProfile=zone"});
  service->setGetAllError("com.orvane.Error.Broken");
  {
    scw::Impl::RadarStatus status;
    EXPECT_EQ(status.getRadarProfile(), "area");
    EXPECT_FALSE(status.isListeningForTest());
  }
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{
                              {LOG_ERR, "RadarStatus: get property error: configured failure\n"}, failedToInitialize}));

  // A service that never answers holds the caller for about a second, not
  // sd-bus's 25.
  service->setGetAllError("");
  service->setStuck(true);
  log_.clear();
  const auto start = std::chrono::steady_clock::now();
  scw::Impl::RadarStatus status;
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(status.getRadarProfile(), "area");
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind("RadarStatus: get property error: ", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[1], failedToInitialize);
}

}  // namespace
