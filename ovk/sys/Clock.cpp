#include "ovk/sys/Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace ovk::clock {
namespace {

class RealClock : public Source {
 public:
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  SystemTime systemNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds duration) override {
    if (duration.count() <= 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
};

RealClock realClock;
std::atomic<Source*> current{&realClock};

}  // namespace

SteadyTime steadyNow() { return current.load()->steadyNow(); }
SystemTime systemNow() { return current.load()->systemNow(); }
void sleepFor(std::chrono::nanoseconds duration) { current.load()->sleepFor(duration); }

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
