#include "ovk/sys/Clock.h"

#include <atomic>

namespace ovk::clock {
namespace {

class RealClock : public Source {
 public:
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  SystemTime systemNow() override { return std::chrono::system_clock::now(); }
};

RealClock realClock;
std::atomic<Source*> current{&realClock};

}  // namespace

SteadyTime steadyNow() { return current.load()->steadyNow(); }
SystemTime systemNow() { return current.load()->systemNow(); }

ManualClockForTest::ManualClockForTest()
    : previous_(current.load()),
      steady_(std::chrono::steady_clock::now()),
      system_(std::chrono::system_clock::now()) {
  current.store(this);
}

ManualClockForTest::~ManualClockForTest() { current.store(previous_); }

SteadyTime ManualClockForTest::steadyNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steady_;
}

SystemTime ManualClockForTest::systemNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_;
}

void ManualClockForTest::advance(std::chrono::nanoseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  steady_ += by;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

void ManualClockForTest::setSystemTime(SystemTime time) {
  std::lock_guard<std::mutex> lock(mutex_);
  system_ = time;
}

}  // namespace ovk::clock
