#include "api/counting/StartupWindow.h"

#include <algorithm>

namespace scw::api {

namespace {

// A manual clock moves without notifying: look at it again this often.
constexpr std::chrono::milliseconds lookAgain{100};

}  // namespace

void StartupWindow::begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  end_ = ovk::clock::steadyNow() + length;
}

void StartupWindow::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void StartupWindow::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

bool StartupWindow::waitForChange(std::unique_lock<std::mutex>& handlerLock) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ended_ || !end_) return false;
  const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
  if (now >= *end_) {
    ended_ = true;
    return false;
  }
  // The handler's mutex goes only once this one is held, so a change made
  // under it is notified after this waits, never lost in between.
  handlerLock.unlock();
  changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(*end_ - now, lookAgain));
  lock.unlock();
  handlerLock.lock();
  return true;
}

}  // namespace scw::api
