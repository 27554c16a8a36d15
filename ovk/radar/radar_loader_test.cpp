// Runs without the stand-ins linked in: the libraries are found through the
// loader path alone, as on the device.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ovk/radar/Radar.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

// RTLD_NOLOAD makes dlopen return a handle only when the library is already in the process, so the
// probe never loads it. A successful probe still takes a reference, and dlclose gives it back;
// without that the probe itself would keep the library loaded and the checks after unsubscribe
// would fail.
bool loaded(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

TEST(RadarLibraryLoading, LibrariesAreLoadedWhileInUseOnly) {
  ovk::testing::TempDeviceRoot root;
  ASSERT_FALSE(loaded("libechofeed.so.0"));
  ASSERT_FALSE(loaded("libwavemap.so.0"));
  // The second round shows that a library can be loaded again after it has been fully unloaded.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ovk::Radar::subscribe(2, ovk::Radar::kVelocityFlag, [](auto&) {})) << round;
    EXPECT_TRUE(loaded("libechofeed.so.0")) << round;
    ovk::Radar::unsubscribe(2);
    EXPECT_FALSE(loaded("libechofeed.so.0")) << round;

    ASSERT_TRUE(ovk::Radar::connect([](std::string) {})) << round;
    EXPECT_TRUE(loaded("libwavemap.so.0")) << round;
    ovk::Radar::disconnect();
    EXPECT_FALSE(loaded("libwavemap.so.0")) << round;
  }
}

TEST(RadarLibraryLoading, MissingLibraryFailsSubscribeAndConnect) {
  ovk::log::CaptureForTest log;
  EXPECT_FALSE(ovk::Radar::subscribe(2, ovk::Radar::kVelocityFlag, [](auto&) {}));
  EXPECT_FALSE(ovk::Radar::connect([](std::string) {}));
  ovk::Radar::disconnect();
  // The whole list is compared, so the disconnect after a failed connect must log nothing.
  EXPECT_EQ(log.lines(),
            (std::vector<ovk::log::Line>{
                {LOG_WARNING, "Failed to load radar_scene_subscriber. Could not open radar_scene_subscriber module\n"},
                {LOG_WARNING, "Failed to load libwavemap: Could not open libwavemap module\n"}}));
}

}  // namespace
