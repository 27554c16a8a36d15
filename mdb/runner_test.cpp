/*
 * Checks the job queue and runner, and the error helpers. Most runner tests build a private libev
 * loop, post jobs and turn the loop by hand, so the test decides when jobs run; one test instead
 * leaves the loop to a second thread while four others post. Jobs leave their trace in vectors and
 * counters on the test's stack, which must outlive them. Some ownership rules show in no
 * expectation and rely on a leak checker.
 */
#include <ev.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mdb/mdb.h"

namespace {

// Destroys the loop at the end of the test's scope, after the explicit mdb_job_runner_destroy has
// stopped the runner's watcher on it.
struct EvLoop {
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
  ~EvLoop() { ev_loop_destroy(loop); }
};

void record(void* data) {
  auto* slot = static_cast<std::pair<std::vector<int>*, int>*>(data);
  slot->first->push_back(slot->second);
}

TEST(MdbQueue, RingWrapsAndRefusesTheThousandAndFirst) {
  mdb_queue_t* queue = mdb_queue_create();
  ASSERT_NE(queue, nullptr);
  std::vector<int> items(1500);
  // Three quarters in and out first, so that the full ring wraps around.
  for (int i = 0; i < 750; ++i) ASSERT_EQ(mdb_queue_push(queue, &items[i]), 1);
  for (int i = 0; i < 750; ++i) ASSERT_EQ(mdb_queue_pop(queue), &items[i]);
  // Both indices stand at 750 now, so these items fill places 750 to 999 and then 0 to 749.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mdb_queue_push(queue, &items[i]), 1) << i;
  EXPECT_EQ(mdb_queue_push(queue, &items[1000]), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mdb_queue_pop(queue), &items[i]) << i;
  EXPECT_EQ(mdb_queue_pop(queue), nullptr);
  EXPECT_EQ(mdb_queue_pop(nullptr), nullptr);
  mdb_queue_destroy(&queue);
}

TEST(MdbJobRunner, AcceptsAThousandJobsRefusesTheNextAndRunsThemInOrder) {
  EvLoop loop;
  mdb_job_runner_t* runner = mdb_job_runner_create(loop.loop);
  ASSERT_NE(runner, nullptr);
  std::vector<int> ran;
  std::vector<std::pair<std::vector<int>*, int>> data;
  // Filled completely before the first post: a later reallocation would move the pairs whose
  // addresses the jobs hold.
  for (int i = 0; i < 1001; ++i) data.emplace_back(&ran, i);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mdb_job_runner_post(runner, record, &data[i]), 1) << i;
  // The loop has not run yet, so nothing has left the ring and the 1001st job finds it full.
  EXPECT_EQ(mdb_job_runner_post(runner, record, &data[1000]), 0);

  // One pass that does not block is enough, as a single call of the async handler drains the whole
  // ring.
  ev_run(loop.loop, EVRUN_NOWAIT);
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  // Drained: there is room again.
  EXPECT_EQ(mdb_job_runner_post(runner, record, &data[1000]), 1);
  mdb_job_runner_destroy(&runner);
  EXPECT_EQ(runner, nullptr);
  // The job posted after the drain was freed by the destroy without running, so the count stays at
  // 1000.
  EXPECT_EQ(ran.size(), 1000u);
}

TEST(MdbJobRunner, DestroyFreesQueuedJobsUnrun) {
  EvLoop loop;
  mdb_job_runner_t* runner = mdb_job_runner_create(loop.loop);
  std::vector<int> ran;
  std::pair<std::vector<int>*, int> data{&ran, 1};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(mdb_job_runner_post(runner, record, &data), 1);
  mdb_job_runner_destroy(&runner);
  EXPECT_TRUE(ran.empty());
  // LeakSanitizer checks that the job records went.
  mdb_job_runner_destroy(&runner);
  mdb_job_runner_destroy(nullptr);
}

struct Chain {
  mdb_job_runner_t* runner;
  int remaining;
  std::vector<int> ran;
};

// Records the value before lowering it and posts itself again while some remain: starting from 3
// it leaves 3, 2, 1 and stops at 0.
void chained(void* data) {
  auto* chain = static_cast<Chain*>(data);
  chain->ran.push_back(chain->remaining);
  if (--chain->remaining > 0) mdb_job_runner_post(chain->runner, chained, chain);
}

TEST(MdbJobRunner, AJobMayPostFurtherJobs) {
  EvLoop loop;
  Chain chain{mdb_job_runner_create(loop.loop), 3, {}};
  ASSERT_EQ(mdb_job_runner_post(chain.runner, chained, &chain), 1);
  while (chain.remaining > 0) ev_run(loop.loop, EVRUN_ONCE);
  EXPECT_EQ(chain.ran, (std::vector<int>{3, 2, 1}));
  mdb_job_runner_destroy(&chain.runner);
}

// loop and stopAt are set before the loop thread starts and then just read, so they need no lock.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;  // guarded by mutex
  struct ev_loop* loop = nullptr;
  int stopAt = 0;
};

void count(void* data) {
  auto* counter = static_cast<Counter*>(data);
  std::lock_guard<std::mutex> lock(counter->mutex);
  // The job runs on the loop's thread, where ev_break has to be called. Reaching stopAt ends
  // ev_run and lets that thread be joined.
  if (++counter->count == counter->stopAt) ev_break(counter->loop, EVBREAK_ALL);
}

TEST(MdbJobRunner, JobsPostedFromManyThreadsAllRunOnTheLoopThread) {
  EvLoop loop;
  mdb_job_runner_t* runner = mdb_job_runner_create(loop.loop);
  Counter counter;
  counter.loop = loop.loop;
  // Four posters with 200 jobs each, so the 800th job ends the loop.
  counter.stopAt = 4 * 200;
  // Keeps the loop alive until the last job arrives.
  ev_ref(loop.loop);
  std::thread loopThread([&] { ev_run(loop.loop, 0); });
  std::vector<std::thread> posters;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // A refused post has freed its record and queued nothing, so trying again cannot make a
        // job count twice.
        while (mdb_job_runner_post(runner, count, &counter) == 0) {
          // The ring is full for the moment; the loop thread drains it.
          refused.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& poster : posters) poster.join();
  loopThread.join();
  // Read without the mutex, since the threads that could change it have been joined.
  EXPECT_EQ(counter.count, 800);
  mdb_job_runner_destroy(&runner);
}

struct Heard {
  int calls = 0;
  int32_t code = 0;
  std::string message;
};

// Copies code and message, because the record passed in is gone once the call that made it
// returns.
void hear(const mdb_error_t* error, void* data) {
  auto* heard = static_cast<Heard*>(data);
  ++heard->calls;
  heard->code = error->code;
  heard->message = error->message;
}

TEST(MdbError, SetFormatsReplacesAndIgnoresANullDestination) {
  EXPECT_EQ(mdb_error_set(nullptr, -4, "%s", "ignored"), 0);
  mdb_error_t* error = nullptr;
  ASSERT_EQ(mdb_error_set(&error, -2, "Failed registering channel: %s", "no such name"), 1);
  EXPECT_EQ(error->code, -2);
  EXPECT_STREQ(error->message, "Failed registering channel: no such name");
  // The first record is freed when overwritten (LeakSanitizer).
  mdb_error_set(&error, -6, "%s", mdb_error_messages_self_argument_is_null);
  EXPECT_EQ(error->code, -6);
  EXPECT_STREQ(error->message, "Self argument is null");
  mdb_error_destroy(&error);
  EXPECT_EQ(error, nullptr);
  mdb_error_destroy(&error);
  mdb_error_destroy(nullptr);
}

TEST(MdbError, CallbacksGetATemporaryRecord) {
  Heard heard;
  mdb_error_callback(hear, &heard, -4, "%s", mdb_error_messages_job_queue_full);
  mdb_error_on_done_callback(hear, &heard, -2, "Error in publish reply: %s", "ERR");
  EXPECT_EQ(heard.calls, 2);
  // Both calls went to the same recorder, so the fields show the second one and calls shows that
  // the first arrived too.
  EXPECT_EQ(heard.code, -2);
  EXPECT_EQ(heard.message, "Error in publish reply: ERR");
  mdb_error_callback(nullptr, &heard, -4, "unheard");

  mdb_error_t* error = nullptr;
  mdb_error_set(&error, -1, "Auth error: %s", "WRONGPASS");
  mdb_propagate_error_callback(hear, &heard, error);  // frees it
  error = nullptr;
  EXPECT_EQ(heard.message, "Auth error: WRONGPASS");
  mdb_error_set(&error, -1, "kept");
  mdb_propagate_error_callback(nullptr, &heard, error);  // leaves it to us
  EXPECT_STREQ(error->message, "kept");
  mdb_error_destroy(&error);
}

TEST(MdbError, RecursiveMutexMayBeTakenTwiceByItsOwner) {
  pthread_mutex_t mutex;
  mdb_error_t* error = nullptr;
  ASSERT_EQ(mdb_recursive_mutex_init(&mutex, &error), 1);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(pthread_mutex_lock(&mutex), 0);
  // A plain mutex would give EBUSY here, so the test would fail rather than hang as it would on a
  // second lock.
  EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
  pthread_mutex_unlock(&mutex);
  pthread_mutex_destroy(&mutex);
}

}  // namespace
