/*
 * Handlers block in wait until the first open fixes the outcome; one condition variable serves
 * them and the test helper that counts them.
 */
#include "api/cgi/RequestLatch.h"

namespace scw {

bool RequestLatch::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  // Wakes waitForWaitersForTest, whose condition depends on the new count.
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  --waiters_;
  return succeeded_;
}

void RequestLatch::open(bool startupSucceeded) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_) return;
  open_ = true;
  succeeded_ = startupSucceeded;
  changed_.notify_all();
}

void RequestLatch::waitForWaitersForTest(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return open_ || waiters_ >= count; });
}

}  // namespace scw
