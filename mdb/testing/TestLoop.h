// Test helpers: a libev loop run on the test's own thread until a condition
// holds, and a recorder for error callbacks.
#pragma once

#include <ev.h>
#include <pthread.h>
#include <signal.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mdb/mdb.h"

namespace mdbtest {

class TestLoop {
 public:
  // Like the connection's own loop thread, this one takes a write to a
  // closed redis socket as EPIPE, not SIGPIPE.
  TestLoop() : loop_(ev_loop_new(EVFLAG_AUTO)) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  }
  ~TestLoop() { ev_loop_destroy(loop_); }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  struct ev_loop* loop() const { return loop_; }

  // Runs loop iterations until done() holds; a stuck test fails after 20 s
  // instead of hanging.
  void runUntil(const std::function<bool()>& done) {
    ev_timer guard;
    bool expired = false;
    ev_timer_init(&guard, onGuard, 20.0, 0.0);
    guard.data = &expired;
    ev_timer_start(loop_, &guard);
    while (!done() && !expired) ev_run(loop_, EVRUN_ONCE);
    ev_timer_stop(loop_, &guard);
    if (expired) throw std::runtime_error("the awaited event did not come");
  }

 private:
  static void onGuard(struct ev_loop*, ev_timer* timer, int) { *static_cast<bool*>(timer->data) = true; }
  struct ev_loop* loop_;
};

struct ErrorLog {
  struct Entry {
    int32_t code;
    std::string message;
  };
  std::vector<Entry> entries;

  static void record(const mdb_error_t* error, void* data) {
    static_cast<ErrorLog*>(data)->entries.push_back({error->code, error->message});
  }
};

}  // namespace mdbtest
