// A thread that runs one pass at start and then once per period until it is
// stopped: the detector and video inputs subscribe their pending channels
// again with it. The wait between passes reads time through the clock facade
// and can be cut short.
//
//   ovk::PeriodicRetry retry([] { subscribePending(); });
//   retry.start(std::chrono::seconds(1));
//   retry.wake();          // a pass soon, without waiting out the period
//   retry.runPassNow();    // in a test: one pass, returns once it has run
//   retry.stop();          // wakes and joins the thread
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ovk {

class PeriodicRetry {
 public:
  // The pass runs on the retry thread, never concurrently with itself.
  explicit PeriodicRetry(std::function<void()> pass);
  ~PeriodicRetry();
  PeriodicRetry(const PeriodicRetry&) = delete;
  PeriodicRetry& operator=(const PeriodicRetry&) = delete;

  // Starts the thread with this period unless it runs.
  void start(std::chrono::nanoseconds period);
  // Stops and joins the thread; call it without holding a lock the pass takes.
  void stop();
  bool isRunning() const { return running_; }

  // Ends the current wait: the next pass runs now.
  void wake();
  // Asks for a pass and waits until one that started after the request has
  // run; false when the thread does not run (or stops meanwhile).
  bool runPassNow();

 private:
  void loop();

  const std::function<void()> pass_;
  std::mutex lifeMutex_;  // guards thread_ and period_ across start and stop
  std::thread thread_;
  std::chrono::nanoseconds period_{0};
  std::atomic<bool> running_{false};

  std::mutex wakeMutex_;  // guards wakeRequested_, requested_ and completed_
  std::condition_variable wake_;
  bool wakeRequested_ = false;
  std::uint64_t requested_ = 0;  // passes asked for by runPassNow
  std::uint64_t completed_ = 0;  // the last of them that has run
};

}  // namespace ovk
