/*
 * Runs timed and immediate jobs on one thread and uses them to play a scene's entries in a loop on
 * the steady clock. Worker keeps its jobs in a map ordered by due time and posting number, and its
 * thread takes them off the front. Replay turns entries into such jobs: all at once for one past
 * loop, or as a chain in which each delivery posts the next. The jobs share the replay's State, so
 * it outlives the Replay object while a job still holds it.
 */
#include "sim/scene/Player.h"

#include <algorithm>
#include <chrono>

namespace sim {
namespace {

using ovk::clock::SteadyTime;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

// Adding 0.5 before the truncating cast rounds a non-negative time to the nearest nanosecond.
std::int64_t toNs(double seconds) { return static_cast<std::int64_t>(seconds * 1e9 + 0.5); }

SteadyTime atNs(std::int64_t ns) {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

// thread_ is the last member declared, so the mutex, the condition variable and the map exist
// before loop() uses them.
Worker::Worker() : thread_([this] { loop(); }) {}

Worker::~Worker() {
  {
    // Setting the flag under the mutex keeps it from falling between loop()'s check and its wait,
    // where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  wakeUp_.notify_all();
  thread_.join();
}

void Worker::post(Job job) { postAt(SteadyTime::min(), std::move(job)); }

void Worker::postAt(SteadyTime due, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sequence number keeps jobs due at the same time in posting order, and keeps their keys
    // distinct.
    jobs_.emplace(std::make_pair(due, sequence_++), std::move(job));
  }
  wakeUp_.notify_all();
}

void Worker::flush() {
  // Waiting here on the worker's own thread would block the very thread that has to run the
  // marker.
  if (onWorkerThread()) return;
  // A marker job behind everything posted so far; jobs posted by those jobs
  // land behind it, so flush until a marker finds nothing immediate ahead.
  for (;;) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    bool more = false;
    post([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      more = !jobs_.empty() && jobs_.begin()->first.first == SteadyTime::min();
      std::lock_guard<std::mutex> doneLock(doneMutex);
      done = true;
      // Notifying with doneMutex held keeps the waiter from returning, and so destroying doneCv,
      // during the call.
      doneCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
    if (!more) return;
  }
}

void Worker::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty()) {
      wakeUp_.wait(lock);
      continue;
    }
    auto first = jobs_.begin();
    const SteadyTime due = first->first.first;
    const SteadyTime now = ovk::clock::steadyNow();
    if (due > now) {
      // Time is read through the facade; a bounded wait notices a clock that
      // tests move by hand.
      wakeUp_.wait_for(lock, std::min<std::chrono::nanoseconds>(due - now, std::chrono::seconds(1)));
      continue;
    }
    Job job = std::move(first->second);
    jobs_.erase(first);
    // Jobs run unlocked, so they may post further jobs or, like flush()'s marker, take the mutex
    // themselves.
    lock.unlock();
    job();
    lock.lock();
  }
}

Replay::Replay(Worker& worker, std::vector<Entry> entries, double duration, Pace pace, Deliver deliver)
    : state_(std::make_shared<State>()) {
  auto owned = std::make_shared<std::vector<Entry>>(std::move(entries));
  state_->worker = &worker;
  for (const Entry& entry : *owned) state_->entries.push_back(&entry);
  state_->owner = std::move(owned);
  state_->deliver = std::move(deliver);
  start(duration, pace);
}

Replay::Replay(Worker& worker, std::shared_ptr<const Scene> scene, std::vector<const Entry*> entries,
               Pace pace, Deliver deliver)
    : state_(std::make_shared<State>()) {
  const double duration = scene->duration;
  state_->worker = &worker;
  state_->entries = std::move(entries);
  state_->owner = std::move(scene);
  state_->deliver = std::move(deliver);
  start(duration, pace);
}

void Replay::start(double duration, Pace pace) {
  Worker& worker = *state_->worker;
  // At least 1 ns, since the loop number is found by dividing by the duration.
  state_->durationNs = std::max<std::int64_t>(toNs(duration), 1);
  if (state_->entries.empty()) return;

  const std::int64_t now = nowNs();
  std::int64_t loop = now / state_->durationNs;
  if (pace == Pace::instant) {
    // The loop before the one in progress: every stamp lies behind the
    // clock, which consumers that drop scenes from the future rely on.
    loop = std::max<std::int64_t>(loop - 1, 0);
    for (const Entry* entry : state_->entries) {
      const std::uint64_t stamp = static_cast<std::uint64_t>(loop * state_->durationNs + toNs(entry->t));
      std::shared_ptr<State> state = state_;
      worker.post([state, entry, stamp] {
        if (!state->stopped) state->deliver(*entry, stamp);
      });
    }
    return;
  }
  std::size_t index = 0;
  // Skips what is already past. With a 2 s loop, entries at 0.25 and 1.5 and the clock at 7 s,
  // loop 3 began at 6 s: 6.25 is past, so play starts with index 1 at 7.5 s.
  while (index < state_->entries.size() && loop * state_->durationNs + toNs(state_->entries[index]->t) < now)
    ++index;
  if (index == state_->entries.size()) {
    index = 0;
    ++loop;
  }
  scheduleLive(state_, loop, index);
}

void Replay::scheduleLive(const std::shared_ptr<State>& state, std::int64_t loop, std::size_t index) {
  const std::int64_t due = loop * state->durationNs + toNs(state->entries[index]->t);
  // The due time is worked out anew from the loop number, so late deliveries do not add up to
  // drift, and the stamp is the planned time, not the actual one.
  state->worker->postAt(atNs(due), [state, loop, index, due] {
    if (state->stopped) return;
    state->deliver(*state->entries[index], static_cast<std::uint64_t>(due));
    if (index + 1 < state->entries.size()) {
      scheduleLive(state, loop, index + 1);
    } else {
      scheduleLive(state, loop + 1, 0);
    }
  });
}

}  // namespace sim
