// The subscriber life cycle the scene subscriber stand-ins share (spotter's
// detections, movefeed's video scenes, echofeed's radar scenes): subscribers
// are created and deleted on any thread, and while one delivers, its part of
// the device's scene plays on the library's one thread and reaches its
// callbacks through its gate, which no callback passes once it was stopped,
// ended or deleted. As a camera's service, a subscribe answers at once: the
// scene is read on the library's thread, once for all its subscribers.
//
//   struct Subscriber : subscribers::Delivery { void* userData; Callback onFrame; ... };
//   struct State {
//     std::mutex mutex;  // guards the stand-in's state and its subscribers' fields
//     ...
//     subscribers::Registry<Subscriber> subscribers{mutex};  // last: its thread stops first
//   };
//   s.subscribers.add(sub);                                          // create (mutex held)
//   s.subscribers.start(*sub);                                       // subscribe (mutex held)
//   s.subscribers.play(sub, [](const sim::Scene& scene, Subscriber& sub) { return scene.find(...); },
//                      deliverEntry);
//   s.subscribers.stop(sub, [](Subscriber& s) { return s.delivering; });   // unsubscribe
//   s.subscribers.end(sub, [&] { sub->onTeardown(sub->userData); });       // the service ends it
//   s.subscribers.remove(sub, [&](Subscriber&) { s.deleted = ...; });      // delete
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/scene/Player.h"
#include "sim/scene/Scene.h"

namespace subscribers {

// What the life cycle keeps of a subscriber; a stand-in's subscriber type
// derives from it.
struct Delivery {
  bool delivering = false;              // guarded by the stand-in's mutex
  sim::CallbackGate gate;               // its callbacks run only while open
  std::unique_ptr<sim::Replay> replay;  // guarded by the stand-in's mutex
  std::uint64_t plays = 0;              // guarded by the stand-in's mutex; counts play()
};

template <typename Subscriber>
class Registry {
 public:
  using Pointer = std::shared_ptr<Subscriber>;

  // The stand-in's mutex, which guards the list and every subscriber's fields.
  explicit Registry(std::mutex& mutex) : mutex_(mutex) {}

  // --- with the mutex held ---

  void add(Pointer subscriber) { list_.push_back(std::move(subscriber)); }
  const std::vector<Pointer>& all() const { return list_; }
  void setPace(sim::Pace pace) { pace_ = pace; }

  // Delivering from now on: its callbacks may run.
  void start(Subscriber& subscriber) {
    subscriber.delivering = true;
    subscriber.gate.open();
  }
  // Plays the device's scene on the library's thread at the set pace, from
  // now until halted: the entries pick(scene, subscriber) chooses (with the
  // mutex held), each handed to deliver(subscriber, entry, captureTimeNs)
  // while the subscriber lives. Returns at once; the scene is read on the
  // library's thread first when it was not read before. Nothing plays when
  // the device has no scene as it is asked.
  template <typename Pick, typename Deliver>
  void play(const Pointer& subscriber, Pick pick, Deliver deliver) {
    const std::uint64_t play = ++subscriber->plays;
    // Met here, not on the library's thread, which an unload waits for.
    if (!sim::meetDeviceScene()) return;
    std::weak_ptr<Subscriber> weak = subscriber;
    worker_.post([this, weak, play, pick, deliver] {
      std::shared_ptr<const sim::Scene> scene = sim::deviceScene([this] { return worker_.stopping(); });
      std::shared_ptr<Subscriber> target = weak.lock();
      if (!scene || !target) return;
      auto forward = [weak, deliver](const sim::Entry& entry, std::uint64_t ns) {
        if (auto live = weak.lock()) deliver(live, entry, ns);
      };
      std::lock_guard<std::mutex> lock(mutex_);
      // Halted, or subscribed anew, while the scene was read.
      if (!target->delivering || target->plays != play) return;
      std::vector<const sim::Entry*> entries = pick(*scene, *target);
      target->replay = std::make_unique<sim::Replay>(worker_, scene, std::move(entries), pace_, forward);
    });
  }
  // Delivers no more; the replay it returns goes once the mutex is released.
  std::unique_ptr<sim::Replay> halt(Subscriber& subscriber) {
    subscriber.delivering = false;
    return std::move(subscriber.replay);
  }

  // --- without it ---

  // The last callback of a halted subscriber, then its gate closes.
  template <typename Last>
  static void close(Subscriber& subscriber, Last last) {
    subscriber.gate.run(last);
    subscriber.gate.close();
  }

  // Runs `proceed` under the mutex; when it agrees, halts the subscriber and
  // closes its gate, so none of its callbacks runs once this returns. False
  // when it did not agree.
  template <typename Proceed>
  bool stop(const Pointer& subscriber, Proceed proceed) {
    std::unique_ptr<sim::Replay> replay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!proceed(*subscriber)) return false;
      replay = halt(*subscriber);
    }
    replay.reset();
    subscriber->gate.close();
    return true;
  }

  // The service ends a delivering subscription: `last` runs once, then no
  // callback. Nothing happens when it does not deliver.
  template <typename Last>
  void end(const Pointer& subscriber, Last last) {
    std::unique_ptr<sim::Replay> replay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!subscriber->delivering) return;
      replay = halt(*subscriber);
    }
    replay.reset();
    close(*subscriber, last);
  }

  // Deletes it: off the list and stopped. `underLock` runs first.
  template <typename UnderLock>
  void remove(const Pointer& subscriber, UnderLock underLock) {
    stop(subscriber, [&](Subscriber& removed) {
      list_.erase(std::remove(list_.begin(), list_.end(), subscriber), list_.end());
      underLock(removed);
      return true;
    });
  }

  // The delivering subscribers that `pick` chooses.
  template <typename Pick>
  std::vector<Pointer> delivering(Pick pick) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Pointer> found;
    for (const Pointer& subscriber : list_) {
      if (subscriber->delivering && pick(*subscriber)) found.push_back(subscriber);
    }
    return found;
  }

  // Subscribers created and not yet deleted.
  int size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(list_.size());
  }

  // Runs the job on the library's thread; returns once it has run.
  void onLibraryThread(std::function<void()> job) {
    worker_.post(std::move(job));
    worker_.flush();
  }
  void flush() { worker_.flush(); }

 private:
  std::mutex& mutex_;
  std::vector<Pointer> list_;         // guarded by mutex_
  sim::Pace pace_ = sim::Pace::live;  // guarded by mutex_
  sim::Worker worker_;                // last: its thread stops before the rest goes
};

}  // namespace subscribers
