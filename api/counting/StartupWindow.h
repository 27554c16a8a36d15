// How the counting methods get through the program's start. The HTTP
// endpoint opens before the stored configuration is applied and before the
// first scene is analysed.
//
// Until the first configuration reaches a method on the bus, the stored
// configuration stands for it: start-up posts that one first, so a stored
// scenario is known as such from the first request.
//
// The start-up window: for `length` from the endpoint's opening, a request
// that names a scenario without values yet may wait for its first scene, so
// that a client polling across a restart hears the values rather than "not
// yet". The window ends at one time for every method: requests are answered
// one at a time, so a window per request would add up behind each other.
// After it, and once the program is stopping, nothing waits.
//
//   auto window = std::make_shared<api::StartupWindow>();   // handlers get it
//   window->begin();                    // as the endpoint opens
//   window->wait(lock, [&] { return ready(); });  // handle(): lock holds the handler's mutex
//   window->notify();                   // receive(): after a change, the handler's mutex held
//   window->end();                      // at shutdown: the waiting request answers now
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "config/Configuration.h"
#include "ovk/sys/Clock.h"

namespace scw::api {

class StartupWindow {
 public:
  // A request sent as the endpoint opens waits at most this long, and every
  // later one less, which leaves a second of the three that a request may
  // take for those queued behind it.
  static constexpr std::chrono::milliseconds length{2000};

  // Starts the window now; before it nothing waits.
  void begin();
  // Ends it at once and wakes every waiting request.
  void end();
  // Returns once ready() holds or the window is over. `handlerLock` holds
  // the handler's mutex, which guards what ready() reads; it is let go while
  // waiting and held again on return.
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& handlerLock, Ready ready) {
    while (!ready() && waitForChange(handlerLock)) {
    }
  }
  // Tells waiting requests that what they wait for may have come. Called
  // with the handler's mutex held, after the change.
  void notify();

 private:
  // Waits for a notification or a look at the clock; false when the window
  // is over (without waiting).
  bool waitForChange(std::unique_lock<std::mutex>& handlerLock);

  // Taken after a handler's mutex, never before it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ovk::clock::SteadyTime> end_;  // guarded by mutex_
  bool ended_ = false;                         // guarded by mutex_
};

// The stored configuration once start-up is through with it; none when it
// cannot be read or start-up failed. May wait for start-up, so it is asked
// outside the handler's mutex.
using StoredConfigurationSource = std::function<std::optional<scw::Configuration>()>;

// What the counting methods use while the program starts: its one start-up
// window, and the stored configuration for requests that come before the
// first configuration reaches them on the bus. Either may be empty.
struct CountingStartup {
  std::shared_ptr<StartupWindow> window;
  StoredConfigurationSource stored;
};

}  // namespace scw::api
