/*
 * Runs a callback on its own thread, with a pause after each pass that a wake, a requested pass or
 * a stop cuts short. One mutex serializes start and stop; the other, with the condition variable,
 * carries requests and completions between callers and the loop. That second mutex is free while
 * the callback runs, so the callback may itself ask for another pass.
 */
#include "ovk/sys/PeriodicRetry.h"

#include <algorithm>
#include <utility>

#include "ovk/sys/Clock.h"

namespace ovk {

PeriodicRetry::PeriodicRetry(std::function<void()> pass) : pass_(std::move(pass)) {}

PeriodicRetry::~PeriodicRetry() { stop(); }

void PeriodicRetry::start(std::chrono::nanoseconds period) {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  period_ = period;
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void PeriodicRetry::stop() {
  std::lock_guard<std::mutex> life(lifeMutex_);
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    // Changed under the mutex so that the loop cannot miss it between testing the flag and
    // starting to wait.
    running_ = false;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void PeriodicRetry::wake() {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  wakeRequested_ = true;
  wake_.notify_all();
}

bool PeriodicRetry::runPassNow() {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  if (!running_) return false;
  // If a pass serving request 4 is under way, this ticket is 5: that pass completes only 4, and
  // the next one releases the caller.
  const std::uint64_t ticket = ++requested_;
  wakeRequested_ = true;
  wake_.notify_all();
  wake_.wait(lock, [&] { return completed_ >= ticket || !running_; });
  return completed_ >= ticket;
}

void PeriodicRetry::loop() {
  while (running_) {
    std::uint64_t serving = 0;
    {
      std::lock_guard<std::mutex> lock(wakeMutex_);
      // Both are taken before the pass, so a request arriving during it is left for the following
      // pass, which then starts without a wait.
      serving = requested_;
      wakeRequested_ = false;
    }
    pass_();
    std::unique_lock<std::mutex> lock(wakeMutex_);
    completed_ = serving;
    wake_.notify_all();
    // The period counts from the end of a pass, so a slow pass delays the next one instead of
    // running into it.
    const auto deadline = clock::steadyNow() + period_;
    while (running_ && !wakeRequested_) {
      const auto now = clock::steadyNow();
      if (now >= deadline) break;
      // A manual clock moves without notifying: look again at least each second.
      wake_.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::seconds(1)));
    }
  }
  std::lock_guard<std::mutex> lock(wakeMutex_);
  wake_.notify_all();
}

}  // namespace ovk
