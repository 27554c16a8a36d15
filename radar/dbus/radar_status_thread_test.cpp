// Radar status changes dispatched on the GLib main-loop thread while another
// thread reads.
#include <gtest/gtest.h>

#include <glib.h>

#include <thread>

#include "ovk/sys/Log.h"
#include "platform/propertyservices/PropertyServices.h"
#include "radar/dbus/RadarStatus.h"

namespace {

TEST(RadarStatusThreads, ChangesArriveOnTheMainLoopThreadWhileReadersRead) {
  regionalsettings::PrivateBus bus;
  auto service = propertyservices::PropertyService::startRadar(bus);
  ovk::log::CaptureForTest log;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread loopThread([loop] { g_main_loop_run(loop); });
  {
    // Attached to the default context, which the loop thread runs.
    scw::Impl::RadarStatus status;
    for (const char* profile : {"zone", "area", "fence"}) {
      service->setString("RadarProfile", profile);
      // Every read is a whole profile text, never a torn one.
      for (std::string seen; (seen = status.getRadarProfile()) != profile; std::this_thread::yield()) {
        ASSERT_TRUE(seen == "area" || seen == "zone" || seen == "fence") << seen;
      }
    }
    service->addFailure("antenna", true);
    while (status.getFailure().empty()) std::this_thread::yield();
    EXPECT_EQ(status.getFailure().at("antenna"), true);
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
