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

// Once the library met a scene it stays mapped for good, so the case with a
// scene comes last.
TEST(VideoLibraryLoading, FirstSubscriptionLoadsAndLastUnsubscribeUnloadsUnlessASceneWasMet) {
  ovk::testing::TempDeviceRoot root;
  ASSERT_FALSE(loaded("libmovefeed.so.0"));
  for (int round = 0; round < 2; ++round) {
    ovk::Video::subscribe(1, ovk::Video::kPolygonFlag, ovk::Video::VIDEO_SCENE_VERSION_2, [](auto) {});
    EXPECT_TRUE(ovk::Video::isActiveForTest(1)) << round;
    EXPECT_TRUE(loaded("libmovefeed.so.0")) << round;
    ovk::Video::unsubscribe(1);
    EXPECT_FALSE(loaded("libmovefeed.so.0")) << round;
  }
  // Met as it is subscribed, not when the library's thread comes to read
  // it: an unload right after waits for that thread while it holds the
  // loader's lock, which staying mapped takes.
  root.writeFile("/sim/scene.jsonl", "{\"scene\": \"s\", \"duration\": 1}\n");
  ovk::Video::subscribe(1, ovk::Video::kPolygonFlag, ovk::Video::VIDEO_SCENE_VERSION_2, [](auto) {});
  ovk::Video::unsubscribe(1);
  EXPECT_TRUE(loaded("libmovefeed.so.0"));
}

TEST(VideoLibraryLoading, MissingLibraryLeavesTheSubscriptionUndone) {
  ovk::log::CaptureForTest log;
  ovk::Video::subscribe(1, ovk::Video::kPolygonFlag, ovk::Video::VIDEO_SCENE_VERSION_2, [](auto) {});
  EXPECT_FALSE(ovk::Video::isActiveForTest(1) || ovk::Video::isPendingForTest(1));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_WARNING, "Failed to load video_scene_subscriber. Could not open video_scene_subscriber module\n"}}));
}

}  // namespace
