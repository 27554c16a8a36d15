// What the stand-ins of the simulated camera deliver from: a thread of their
// own that runs jobs at once or at a time on the clock facade (Worker), the
// replay of a scene's entries on it (Replay), and the guard that keeps a
// subscriber's callback from running after it was ended (CallbackGate).
//
//   sim::Worker worker;
//   sim::Replay replay(worker, scene.select(sim::Kind::radar, 0), scene.duration, sim::Pace::live,
//                      [](const sim::Entry& e, std::uint64_t ns) { ... deliver e stamped ns ... });
//
// The scene clock is the steady clock itself: loop k of a scene of duration D
// plays entry t at k * D + t on it, and that moment in nanoseconds is the
// capture time the stand-ins stamp on the entry. Every stand-in (and every
// process) playing the same scene thus stamps one moment alike.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ovk/sys/Clock.h"
#include "sim/scene/Scene.h"

namespace sim {

// One thread running jobs: those posted with post() as soon as possible in
// posting order, those posted with postAt() once the clock facade reaches
// their time.
class Worker {
 public:
  using Job = std::function<void()>;

  Worker();
  // Stops the thread; jobs not yet run are dropped.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(Job job);
  void postAt(ovk::clock::SteadyTime due, Job job);
  // True once the worker is being destroyed: a long job asks it to give up.
  bool stopping() const { return stopping_.load(); }
  // Returns once every job posted before the call with post() has run, and
  // those they posted in turn. On the worker's own thread it returns at once.
  void flush();
  bool onWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::mutex mutex_;  // guards jobs_ and sequence_, and orders stopping_ with the waits
  std::condition_variable wakeUp_;
  std::map<std::pair<ovk::clock::SteadyTime, std::uint64_t>, Job> jobs_;
  std::uint64_t sequence_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

enum class Pace {
  live,     // each entry at its time on the scene clock, looping, from the next one due
  instant,  // the entries of one loop, at once, in order, stamped behind the clock
};

// Plays entries on a worker until stopped or destroyed.
class Replay {
 public:
  using Deliver = std::function<void(const Entry& entry, std::uint64_t captureTimeNs)>;

  Replay(Worker& worker, std::vector<Entry> entries, double duration, Pace pace, Deliver deliver);
  // Plays entries of a scene held elsewhere, without copying them.
  Replay(Worker& worker, std::shared_ptr<const Scene> scene, std::vector<const Entry*> entries, Pace pace,
         Deliver deliver);
  ~Replay() { stop(); }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // No delivery starts after this returns; one already running may finish.
  void stop() { state_->stopped = true; }

 private:
  struct State {
    Worker* worker;
    std::shared_ptr<const void> owner;  // keeps the entries alive
    std::vector<const Entry*> entries;
    std::int64_t durationNs;
    Deliver deliver;
    std::atomic<bool> stopped{false};
  };
  void start(double duration, Pace pace);
  static void scheduleLive(const std::shared_ptr<State>& state, std::int64_t loop, std::size_t index);

  std::shared_ptr<State> state_;
};

// Lets a subscriber's callbacks run only while it is open. close() waits for
// a callback that is running on another thread, so that what the callback
// reaches can be freed once close() returns; from inside the callback itself
// it does not wait.
class CallbackGate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    finished_.wait(lock, [this] { return !running_ || runner_ == std::this_thread::get_id(); });
  }
  // Runs f when open; false when closed. Calls do not overlap.
  template <typename F>
  bool run(F&& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_ || running_) return false;
    running_ = true;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    f();
    lock.lock();
    running_ = false;
    runner_ = std::thread::id();
    finished_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;  // guards open_, running_ and runner_
  std::condition_variable finished_;
  bool open_ = false;
  bool running_ = false;
  std::thread::id runner_;
};

}  // namespace sim
