// The two pieces a service process needs to idle until it is told to stop:
// a GLib main loop on the default context run by its own thread, and a
// wake-up that a signal handler may trigger.
//
//   ovk::GMainLoopThread loop;   loop.start();  ...  loop.stop();
//   ovk::SignalWakeup wakeup;    // in the handler: flag = true; wakeup.notify();
//   wakeup.waitFor(flag);        // in main
#pragma once

#include <atomic>
#include <thread>

typedef struct _GMainLoop GMainLoop;

namespace ovk {

class GMainLoopThread {
 public:
  GMainLoopThread() = default;
  ~GMainLoopThread() { stop(); }
  GMainLoopThread(const GMainLoopThread&) = delete;
  GMainLoopThread& operator=(const GMainLoopThread&) = delete;

  // Creates the loop, then the thread that runs it; nothing when running.
  void start();
  // Quits the loop, joins the thread and frees the loop; nothing when not
  // started. Safe whether or not the thread has begun or ended its run.
  void stop();

  bool running() const { return thread_.joinable(); }
  // The loop while started, else null.
  GMainLoop* loop() const { return loop_; }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

// Wakes one waiting thread from a signal handler: eventfd writes are
// async-signal-safe, condition variables are not.
class SignalWakeup {
 public:
  SignalWakeup() = default;
  ~SignalWakeup();
  SignalWakeup(const SignalWakeup&) = delete;
  SignalWakeup& operator=(const SignalWakeup&) = delete;

  // Creates the eventfd; call before installing the handler. Nothing when
  // it exists already.
  void create();
  // Async-signal-safe; nothing before create().
  void notify() noexcept;
  // Returns once the flag is true. A notify between the test of the flag and
  // the wait is not lost: the eventfd keeps it.
  void waitFor(const std::atomic<bool>& flag);

 private:
  int fd_ = -1;
};

}  // namespace ovk
