// Radar status changes dispatched on the GLib main-loop thread while another
// thread reads, with the service up before the client and coming up after it.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ovk/sys/Log.h"
#include "platform/propertyservices/PropertyServices.h"
#include "radar/dbus/RadarStatus.h"

namespace {

// Reads from this thread while the loop thread handles the service's changes.
void followChanges(const scw::Impl::RadarStatus& status, const propertyservices::PropertyService& service) {
  for (const char* profile : {"zone", "area", "fence"}) {
    service.setString("RadarProfile", profile);
    // Every read is a whole profile text, never a torn one.
    for (std::string seen; (seen = status.getRadarProfile()) != profile; std::this_thread::yield()) {
      ASSERT_TRUE(seen == "area" || seen == "zone" || seen == "fence") << seen;
    }
  }
  service.addFailure("antenna", true);
  while (status.getFailure().empty()) std::this_thread::yield();
  EXPECT_EQ(status.getFailure().at("antenna"), true);
}

TEST(RadarStatusThreads, ChangesArriveOnTheMainLoopThreadWhileReadersRead) {
  for (const bool serviceFirst : {true, false}) {
    SCOPED_TRACE(serviceFirst ? "service first" : "service after the client");
    regionalsettings::PrivateBus bus;
    std::unique_ptr<propertyservices::PropertyService> service;
    if (serviceFirst) service = propertyservices::PropertyService::startRadar(bus);
    ovk::log::CaptureForTest log;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loopThread([loop] { g_main_loop_run(loop); });
    {
      // Attached to the default context, which the loop thread runs.
      scw::Impl::RadarStatus status;
      bool read = true;
      if (!serviceFirst) {
        // One that comes later is read on the loop thread.
        service = propertyservices::PropertyService::startRadar(bus, {"--bool", "Enabled=false"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (status.getIsEnabled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        read = !status.getIsEnabled();
      }
      EXPECT_TRUE(read) << "the service that came up was never read";
      if (read) followChanges(status, *service);
    }
    // Quit from here, not by an idle source: GLib would free that source on
    // the loop's thread, synchronised by locks of its own that the thread
    // sanitizer does not see.
    g_main_loop_quit(loop);
    loopThread.join();
    g_main_loop_unref(loop);
    EXPECT_EQ(log.lines().size(), serviceFirst ? 0u : 1u);
  }
}

}  // namespace
