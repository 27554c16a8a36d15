#include "ovk/sys/Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <thread>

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
// Calls under way into a clock that can go away (a test's): a library's
// thread may still read the time while the test that installed it ends.
std::atomic<int> callsIntoTestClocks{0};

// The clock to call, held until released; the real one is never destroyed.
Source* acquire() {
  callsIntoTestClocks.fetch_add(1);
  Source* source = current.load();
  if (source == &realClock) callsIntoTestClocks.fetch_sub(1);
  return source;
}

void release(Source* source) {
  if (source != &realClock) callsIntoTestClocks.fetch_sub(1);
}

template <typename Call>
auto callCurrent(Call call) {
  Source* source = acquire();
  struct Release {
    Source* source;
    ~Release() { release(source); }
  } held{source};
  return call(*source);
}

}  // namespace

SteadyTime steadyNow() {
  return callCurrent([](Source& source) { return source.steadyNow(); });
}
SystemTime systemNow() {
  return callCurrent([](Source& source) { return source.systemNow(); });
}
void sleepFor(std::chrono::nanoseconds duration) {
  callCurrent([duration](Source& source) { source.sleepFor(duration); });
}

ManualClockForTest::ManualClockForTest()
    : previous_(current.load()),
      steady_(std::chrono::steady_clock::now()),
      system_(std::chrono::system_clock::now()) {
  current.store(this);
}

ManualClockForTest::~ManualClockForTest() {
  current.store(previous_);
  // A call that took this clock before it was replaced ends first (a test
  // clock's calls never block).
  while (callsIntoTestClocks.load() != 0) std::this_thread::yield();
}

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
