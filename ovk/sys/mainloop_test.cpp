#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ovk/sys/MainLoop.h"

namespace {

struct QuitFromInside {
  GMainLoop* loop;
  std::atomic<bool> done{false};
};

gboolean quitAndTell(gpointer data) {
  auto* quit = static_cast<QuitFromInside*>(data);
  g_main_loop_quit(quit->loop);
  quit->done.store(true);
  return G_SOURCE_REMOVE;
}

// The loop thread can end its run before stop() is done with the loop (a
// quit from inside is quick): stop must still find the loop alive and leave
// nothing on the default context.
TEST(GMainLoopThread, StopsALoopThatHasAlreadyEnded) {
  ovk::GMainLoopThread loop;
  loop.start();
  QuitFromInside quit{loop.loop()};
  g_idle_add(quitAndTell, &quit);
  // The loop's run owns the default context until it returns: once the
  // context can be acquired here, the thread has left its run.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(quit.done.load() && g_main_context_acquire(nullptr))) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the loop did not end its run";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_main_context_release(nullptr);
  loop.stop();
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(loop.loop(), nullptr);
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST(GMainLoopThread, StopsRightAfterStartingAndStopsOnlyOnce) {
  ovk::GMainLoopThread loop;
  for (int i = 0; i < 100; ++i) {
    loop.start();
    loop.stop();
    ASSERT_FALSE(loop.running());
  }
  loop.stop();  // not started: nothing to do
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

std::atomic<bool> stopFlag{false};
ovk::SignalWakeup* wakeup = nullptr;

void onSignal(int) {
  stopFlag.store(true);
  wakeup->notify();
}

// A signal raised before the wait begins is acted upon when it begins; one
// raised during the wait ends it.
TEST(SignalWakeup, NoSignalIsLost) {
  ovk::SignalWakeup event;
  event.create();
  wakeup = &event;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = onSignal;
  sigaction(SIGUSR1, &action, &previous);

  stopFlag = false;
  raise(SIGUSR1);
  event.waitFor(stopFlag);
  EXPECT_TRUE(stopFlag.load());

  stopFlag = false;
  std::thread raiser([] { kill(getpid(), SIGUSR1); });
  event.waitFor(stopFlag);
  raiser.join();
  EXPECT_TRUE(stopFlag.load());

  sigaction(SIGUSR1, &previous, nullptr);
  wakeup = nullptr;
}

}  // namespace
