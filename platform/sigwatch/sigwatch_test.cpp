#include "platform/sigwatch/sigwatch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace {

struct Seen {
  GMainLoop* loop;
  std::vector<int> signals;
};

void onSignal(int signal_number, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  seen->signals.push_back(signal_number);
  if (signal_number == SIGTERM) g_main_loop_quit(seen->loop);
}

TEST(Sigwatch, DeliversEveryRegisteredSignalOnTheLoop) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Seen seen{loop, {}};
  EXPECT_FALSE(signal_source_register(SIGHUP)) << "nothing attached yet";
  ASSERT_TRUE(signal_source_attach(loop, onSignal, &seen));
  EXPECT_FALSE(signal_source_attach(loop, onSignal, &seen)) << "one source per process";
  for (int signal_number : {SIGHUP, SIGIO, SIGTERM}) ASSERT_TRUE(signal_source_register(signal_number));

  // Blocked and pending until the loop reads them.
  raise(SIGHUP);
  raise(SIGIO);
  raise(SIGTERM);
  g_main_loop_run(loop);
  // Pending signals come lowest number first, all in one pass of the loop.
  EXPECT_EQ(seen.signals, (std::vector<int>{SIGHUP, SIGTERM, SIGIO}));

  signal_source_detach();
  g_main_loop_unref(loop);
}

}  // namespace
