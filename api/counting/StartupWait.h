// Holds the requests of a counting handler that arrive after the HTTP
// endpoint opens but before the handler has been given what it answers from
// (the stored configuration, and for the live values the first scene after
// it), so that a configured scenario is never refused as unknown right after
// a start. A request waits at most `bound`; one that runs out lets every
// later request through at once, answered as before. Once released it never
// holds a request again.
//
//   std::unique_lock<std::mutex> lock(mutex_);
//   startup_.wait(lock);       // on the request thread, before the id check
//   ...
//   startup_.release();        // on the dispatcher thread, mutex_ held
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace scw::api {

class StartupWait {
 public:
  static constexpr std::chrono::seconds bound{10};

  // Called with the handler's mutex held through lock; returns with it held.
  void wait(std::unique_lock<std::mutex>& lock);
  // Called with the handler's mutex held.
  void release();

 private:
  std::condition_variable released_;
  bool open_ = false;  // guarded by the handler's mutex
};

}  // namespace scw::api
