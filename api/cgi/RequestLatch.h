// A one-time gate between start-up and the HTTP handlers that use the files
// start-up reads and rewrites: they wait here until start-up is through
// with them, and learn whether it succeeded.
//
//   latch.open(true);          // start-up done
//   if (!latch.wait()) ...     // in a handler: start-up failed, touch nothing
#pragma once

#include <condition_variable>
#include <mutex>

namespace scw {

class RequestLatch {
 public:
  // Blocks until the latch is open; true when start-up succeeded.
  bool wait();
  // Opens it once; later calls change nothing.
  void open(bool startupSucceeded);

  // Blocks until at least `count` callers wait or the latch is open.
  void waitForWaitersForTest(int count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;       // guarded by mutex_
  bool succeeded_ = false;  // guarded by mutex_
  int waiters_ = 0;         // guarded by mutex_
};

}  // namespace scw
