// Sends, state requests and undeclarations of one handler from many threads
// at once; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ovevent/library/ov_event_handler.h"
#include "ovevent/library/testing/EventTesting.h"
#include "platform/devbus/devbus_control.h"

namespace {

OVEventKeyValueSet* stateSet(gint32 state) {
  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  const gint32 source = 1;
  ov_event_key_value_set_add_key_value(set, "Source", "", &source, OV_VALUE_TYPE_INT, nullptr);
  ov_event_key_value_set_add_key_value(set, "State", "", &state, OV_VALUE_TYPE_BOOL, nullptr);
  return set;
}

TEST(EventHandlerStress, SendsRaceUndeclarationsAndStateRequests) {
  ovevent::testing::ScopedEventService service;
  OVEventHandler* handler = ov_event_handler_new();
  OVEventKeyValueSet* declared = stateSet(FALSE);
  ov_event_key_value_set_mark_as_source(declared, "Source", "", nullptr);
  ov_event_key_value_set_mark_as_data(declared, "State", "", nullptr);
  std::vector<guint> ids(40);
  for (guint& id : ids)
    ASSERT_TRUE(ov_event_handler_declare(handler, declared, 0, &id, nullptr, nullptr, nullptr));
  // GLib sets up the locks of its time zone cache and error registry on
  // first use, with atomics the thread sanitizer cannot see: let that happen
  // before the threads start.
  ov_event_free(ov_event_new(declared, nullptr));
  g_error_free(g_error_new_literal(OV_EVENT_ERROR, OV_EVENT_ERROR_SEND, "warm-up"));
  ov_event_key_value_set_free(declared);

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::mutex sentMutex;
  std::condition_variable sentChanged;
  int sent = 0;  // guarded by sentMutex

  std::vector<std::thread> threads;
  for (int sender = 0; sender < 3; ++sender) {
    threads.emplace_back([&, sender] {
      for (gint32 round = 0; !stop.load(); ++round) {
        for (guint id : ids) {
          // A fresh set each time, as callers build them: untagged values.
          OVEventKeyValueSet* values = stateSet((round + sender) % 2);
          OVEvent* event = ov_event_new(values, nullptr);
          ov_event_key_value_set_free(values);
          GError* error = nullptr;
          if (ov_event_handler_send_event(handler, id, event, &error)) {
            std::lock_guard<std::mutex> lock(sentMutex);
            ++sent;
            sentChanged.notify_all();
          } else if (error == nullptr || error->code != 5) {
            ++unexpected;
          }
          g_clear_error(&error);
          ov_event_free(event);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (guint id : ids) {
        auto state = devbus::queryStateForTest(id);
        if (!state) continue;
        for (const auto& key : *state) {
          if (!key.hasValue) ++unexpected;
        }
      }
    }
  });

  {
    std::unique_lock<std::mutex> lock(sentMutex);
    sentChanged.wait(lock, [&] { return sent >= static_cast<int>(ids.size()); });
  }
  for (guint id : ids) EXPECT_TRUE(ov_event_handler_undeclare(handler, id, nullptr));
  stop = true;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(devbus::activeDeclarationsForTest(), 0);
  ov_event_handler_free(handler);
}

}  // namespace
