// The sd-event loop driven from a GLib main context.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ovk/sys/Log.h"
#include "radar/sdevent/SDEventGSource.h"

namespace {

using scw::SDEventGSource;

// Returns zero because sd-event disables a source whose handler returns a negative value.
int countDispatch(sd_event_source*, void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

class SDEventGSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    // An SDEventGSource made without a context takes the thread's default one, so this push ties
    // it to the context the tests iterate.
    g_main_context_push_thread_default(context_);
    ASSERT_GE(sd_event_new(&event_), 0);
  }
  void TearDown() override {
    for (sd_event_source* source : posted_) sd_event_source_unref(source);
    sd_event_unref(event_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // A defer source is ready on the loop's next pass, with no descriptor or timer needed. The
  // reference kept in posted_ holds it alive until TearDown.
  void post(int& counter) {
    sd_event_source* source = nullptr;
    ASSERT_GE(sd_event_add_defer(event_, &source, countDispatch, &counter), 0);
    sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    posted_.push_back(source);
  }

  GMainContext* context_ = nullptr;
  sd_event* event_ = nullptr;
  std::vector<sd_event_source*> posted_;
};

TEST_F(SDEventGSourceTest, TheThreadsDefaultContextDispatchesTheLoopUntilDestroyed) {
  int dispatched = 0;
  auto source = std::make_unique<SDEventGSource>(nullptr, event_);
  post(dispatched);
  while (dispatched == 0) g_main_context_iteration(context_, TRUE);
  EXPECT_EQ(dispatched, 1);

  source.reset();
  post(dispatched);
  // The event posted after the reset is ready, so a count that stays at 1 shows that the GLib
  // source is gone. The passes must not block, as nothing may be left to wake them.
  for (int i = 0; i < 3; ++i) g_main_context_iteration(context_, FALSE);
  EXPECT_EQ(dispatched, 1) << "nothing is dispatched after destruction";
}

TEST_F(SDEventGSourceTest, ABusThatCannotBeAttachedIsLoggedAndLeftOut) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  sd_event* other = nullptr;
  ASSERT_GE(sd_event_new(&other), 0);
  // A bus can be attached to only one loop at a time, so this makes the attach in the constructor
  // fail with -EBUSY, the -16 in the log.
  ASSERT_GE(sd_bus_attach_event(bus, other, SD_EVENT_PRIORITY_NORMAL), 0);
  ovk::log::CaptureForTest log;
  {
    SDEventGSource source(bus, event_);
    int dispatched = 0;
    post(dispatched);
    while (dispatched == 0) g_main_context_iteration(context_, TRUE);
  }
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_ERR, "SDEventGSource: Failed to attach sd bus. Error code: -16\n"}}));
  sd_bus_detach_event(bus);
  sd_bus_unref(bus);
  sd_event_unref(other);
}

}  // namespace
