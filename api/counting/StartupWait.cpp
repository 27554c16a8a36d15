#include "api/counting/StartupWait.h"

#include <algorithm>

#include "ovk/sys/Clock.h"

namespace scw::api {

namespace {

// A manual clock moves without notifying: look at it again this often.
constexpr std::chrono::milliseconds lookAgain{100};

}  // namespace

void StartupWait::wait(std::unique_lock<std::mutex>& lock) {
  if (open_) return;
  const ovk::clock::SteadyTime deadline = ovk::clock::steadyNow() + bound;
  while (!open_) {
    const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
    if (now >= deadline) {
      open_ = true;
      released_.notify_all();
      return;
    }
    released_.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, lookAgain));
  }
}

void StartupWait::release() {
  open_ = true;
  released_.notify_all();
}

}  // namespace scw::api
