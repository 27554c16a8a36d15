// Changes dispatched on the GLib main-loop thread while another thread reads.
#include <gtest/gtest.h>

#include <glib.h>

#include <thread>

#include "app/regional/RegionalSettings.h"
#include "ovk/sys/Log.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

TEST(RegionalSettingsThreads, ChangesArriveOnTheMainLoopThreadWhileReadersRead) {
  regionalsettings::PrivateBus bus;
  auto service = bus.startRegionalSettings("metric");
  ovk::log::CaptureForTest log;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread loopThread([loop] { g_main_loop_run(loop); });
  {
    // Attached to the default context, which the loop thread runs.
    scw::Impl::RegionalSettings settings;
    for (const char* unit : {"us_customary", "metric", "us_customary"}) {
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
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
