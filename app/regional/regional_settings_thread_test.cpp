// Changes dispatched on the GLib main-loop thread while another thread reads,
// with the service up before the client and coming up after it.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/regional/RegionalSettings.h"
#include "ovk/sys/Log.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

TEST(RegionalSettingsThreads, ChangesArriveOnTheMainLoopThreadWhileReadersRead) {
  for (const bool serviceFirst : {true, false}) {
    SCOPED_TRACE(serviceFirst ? "service first" : "service after the client");
    regionalsettings::PrivateBus bus;
    std::unique_ptr<regionalsettings::ChildProcess> service;
    if (serviceFirst) service = bus.startRegionalSettings("metric");
    ovk::log::CaptureForTest log;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread loopThread([loop] { g_main_loop_run(loop); });
    {
      // Attached to the default context, which the loop thread runs.
      scw::Impl::RegionalSettings settings;
      bool read = true;
      if (!serviceFirst) {
        // One that comes later is read on the loop thread.
        service = bus.startRegionalSettings("us_customary");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (settings.getLengthUnit() == "metric" && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        read = settings.getLengthUnit() == "us_customary";
      }
      EXPECT_TRUE(read) << "the service that came up was never read";
      for (const char* unit : {"us_customary", "metric", "us_customary"}) {
        if (!read) break;
        bus.setLengthUnit(unit);
        // Every read is a whole unit text, never a torn one.
        for (std::string seen; (seen = settings.getLengthUnit()) != unit; std::this_thread::yield()) {
          ASSERT_TRUE(seen == "metric" || seen == "us_customary") << seen;
        }
      }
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
