// Runs without the stand-in linked in: the library is found through the
// loader path alone, as on the device.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "ovk/video/Video.h"

namespace {

bool loaded(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

TEST(VideoLibraryLoading, FirstSubscriptionLoadsAndLastUnsubscribeUnloads) {
  ovk::testing::TempDeviceRoot root;
  ASSERT_FALSE(loaded("libmovefeed.so.0"));
  for (int round = 0; round < 2; ++round) {
    ovk::Video::subscribe(1, ovk::Video::kPolygonFlag, ovk::Video::VIDEO_SCENE_VERSION_2, [](auto) {});
    EXPECT_TRUE(ovk::Video::isActiveForTest(1)) << round;
    EXPECT_TRUE(loaded("libmovefeed.so.0")) << round;
    ovk::Video::unsubscribe(1);
    EXPECT_FALSE(loaded("libmovefeed.so.0")) << round;
  }
}

TEST(VideoLibraryLoading, MissingLibraryLeavesTheSubscriptionUndone) {
  ovk::log::CaptureForTest log;
  ovk::Video::subscribe(1, ovk::Video::kPolygonFlag, ovk::Video::VIDEO_SCENE_VERSION_2, [](auto) {});
  EXPECT_FALSE(ovk::Video::isActiveForTest(1) || ovk::Video::isPendingForTest(1));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_WARNING, "Failed to load video_scene_subscriber. Could not open video_scene_subscriber module\n"}}));
}

}  // namespace
