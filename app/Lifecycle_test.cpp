#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/Lifecycle.h"

namespace scw {
namespace {

gboolean quitAndTell(gpointer done) {
  g_main_loop_quit(mainLoop);
  static_cast<std::atomic<bool>*>(done)->store(true);
  return G_SOURCE_REMOVE;
}

// The loop thread can end its run before stopGMainLoop is done with the
// loop (a quit from inside is quick): the stop must still find the loop
// alive and leave nothing on the default context.
TEST(GMainLoopThread, StopsALoopThatHasAlreadyEnded) {
  initializeGMainLoop();
  std::atomic<bool> done{false};
  g_idle_add(quitAndTell, &done);
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Let the thread leave its run as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopGMainLoop();
  EXPECT_FALSE(mainLoopThread.joinable());
  EXPECT_EQ(mainLoop, nullptr);
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST(GMainLoopThread, StopsRightAfterStartingAndStopsOnlyOnce) {
  for (int i = 0; i < 100; ++i) {
    initializeGMainLoop();
    stopGMainLoop();
    ASSERT_FALSE(mainLoopThread.joinable());
  }
  stopGMainLoop();  // not started: nothing to do
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

}  // namespace
}  // namespace scw
