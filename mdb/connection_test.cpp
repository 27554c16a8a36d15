/*
 * These tests run mdb connections against a private D-Bus daemon, a local broker and a local redis
 * that the fixture starts, and take parts of that set-up away to see what the connection reports.
 * Errors arrive on the loop thread and are gathered in a mutex-guarded list, on which the test
 * thread can wait. Work that touches loop-thread state goes the other way, as a job posted to the
 * connection's runner, and the poster blocks until it has run. The tests tell apart lasting
 * failures, which leave a stored error, from redis outages, which are reported once and then
 * mended.
 */
#include "mdb/connection.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"

namespace {

// What the error callback heard, from the loop thread.
class Heard {
 public:
  // Static, so that it fits the C callback type; data carries the object. Code and text are joined
  // into one string, so code -2 with message "x" is kept as "-2 x", and nothing of the error has
  // to outlive the call.
  static void record(const mdb_error_t* error, void* data) {
    auto* heard = static_cast<Heard*>(data);
    std::lock_guard<std::mutex> lock(heard->mutex_);
    heard->errors_.push_back(std::to_string(error->code) + " " + error->message);
    heard->changed_.notify_all();
  }
  // What was heard once there are count errors, or after a minute.
  std::vector<std::string> waitFor(size_t count) {
    // Returns a copy made under the lock. When the minute runs out the copy holds fewer than count
    // entries, so the caller has to look at the size to tell a time-out from success.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return errors_.size() >= count; });
    return errors_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> errors_;  // guarded by mutex_
};

// Runs fn on the connection's loop thread and waits for it.
void onLoop(mdb_connection_t* connection, const std::function<void(mdb_connection_t*)>& fn) {
  // The record lives on this function's stack and the job points into it. That holds because the
  // function does not return before finished is set.
  struct Call {
    mdb_connection_t* connection = nullptr;
    const std::function<void(mdb_connection_t*)>* fn = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;  // guarded by mutex
  } call;
  call.connection = connection;
  call.fn = &fn;
  // A refused post leaves the function here, ahead of the wait below, which no job would then end.
  ASSERT_EQ(mdb_job_runner_post(
                connection->job_runner,
                [](void* data) {
                  auto* c = static_cast<Call*>(data);
                  (*c->fn)(c->connection);
                  // Taken after fn has run, so that fn does not hold up the waiter's lock.
                  // Notifying while it is held keeps the waiter from returning, and the condition
                  // variable from going away, before notify_all is done.
                  std::lock_guard<std::mutex> lock(c->mutex);
                  c->finished = true;
                  c->done.notify_all();
                },
                &call),
            1);
  std::unique_lock<std::mutex> lock(call.mutex);
  call.done.wait(lock, [&] { return call.finished; });
}

// Gives the stored error in the same "code message" form as Heard, or an empty string when the
// connection has not failed. The error handed out is a copy, which has to be destroyed here.
std::string currentError(mdb_connection_t* connection) {
  mdb_error_t* error = nullptr;
  if (!mdb_connection_get_current_error(connection, &error)) return "";
  std::string text = std::to_string(error->code) + " " + error->message;
  mdb_error_destroy(&error);
  return text;
}

class MdbConnection : public ::testing::Test {
 protected:
  // Writes the login that the redis member was started with, so a test that changes neither gets
  // in.
  void SetUp() override { mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600); }

  // On failure the error's text moves to createError, which the tests print beside their assertion
  // on the returned pointer.
  mdb_connection_t* create(mdb_error_callback_t callback = Heard::record) {
    mdb_error_t* error = nullptr;
    mdb_connection_t* connection = mdb_connection_create(callback, &heard, &error);
    if (error != nullptr) createError = std::to_string(error->code) + " " + error->message;
    mdb_error_destroy(&error);
    return connection;
  }

  // The order of the members matters: redis is built from root's path, so root has to be
  // constructed before it and destroyed after it. The bus sits behind a pointer so that a test can
  // end it early with reset().
  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis{root.path(), {{"root", "root-password"}}};
  std::unique_ptr<privatebus::PrivateBus> bus = std::make_unique<privatebus::PrivateBus>();
  mdbroker::LocalBroker broker;
  Heard heard;
  std::string createError;
};

TEST_F(MdbConnection, ConnectsRunsJobsOnItsLoopAndTearsDown) {
  mdb_connection_t* connection = create();
  ASSERT_NE(connection, nullptr) << createError;
  bool connected = false;
  onLoop(connection, [&](mdb_connection_t* c) { connected = c->data_connection != nullptr; });
  EXPECT_TRUE(connected);
  // Destroy has to null the caller's pointer, and both a pointer already null and a null argument
  // have to be accepted, as the two further calls check.
  mdb_connection_destroy(&connection);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(heard.errors().empty());
  mdb_connection_destroy(&connection);
  mdb_connection_destroy(nullptr);
}

TEST_F(MdbConnection, TakesOverALoopAndRunnerOfTheCallers) {
  // Neither the loop nor the runner is freed in this test, since the connection owns both from the
  // create call on.
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
  mdb_error_t* error = nullptr;
  mdb_connection_t* connection = mdb_connection_create_with_user_loop_and_job_runner(
      Heard::record, &heard, loop, mdb_job_runner_create(loop), &error);
  ASSERT_NE(connection, nullptr);
  bool ran = false;
  onLoop(connection, [&](mdb_connection_t* c) { ran = c->loop == loop; });
  EXPECT_TRUE(ran);
  mdb_connection_destroy(&connection);

  // On failure too, both are the connection's to free (LeakSanitizer).
  ovk::testing::TempDir nowhere;
  // The address names a socket in a fresh directory where no bus listens, so the system bus cannot
  // be opened and creation stops at the control connection.
  ovk::testing::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (nowhere.path() / "bus").string()).c_str());
  loop = ev_loop_new(EVFLAG_AUTO);
  EXPECT_EQ(mdb_connection_create_with_user_loop_and_job_runner(Heard::record, &heard, loop,
                                                                mdb_job_runner_create(loop), &error),
            nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Failed to create control connection");
  mdb_error_destroy(&error);
}

// Declared ahead of its definition because the next test already passes it as a callback.
void onReconnected(void* data);

// redis not up yet when the connection is made, as at a camera's boot, or a
// credentials file whose login redis refuses for now: no failure; the error
// callback hears it once and the connection logs in once redis takes it.
TEST_F(MdbConnection, ARedisNotToBeHadAtTheStartIsNoFailureAndIsLoggedInOnceItIs) {
  // One way to keep redis from accepting the login: before sets it up ahead of the connection,
  // after undoes it while the connection is retrying.
  struct Row {
    const char* name;
    std::function<void()> before;
    std::function<void()> after;
    const char* heard;  // how the error heard starts
  };
  const Row rows[] = {
      {"redis down", [&] { redis.stop(); }, [&] { redis.start(); },
       "-2 Failed when connecting to redis: No such file or directory"},
      {"a wrong password",
       [&] { mdbroker::writeCredentials(root.path(), "root", "root wrong-password\n", 0, 0600); },
       [&] { mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600); },
       "-1 Auth error: WRONGPASS "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Hides the fixture's member, so that each row counts its errors from zero.
    Heard heard;
    row.before();
    mdb_error_t* error = nullptr;
    mdb_connection_t* connection = mdb_connection_create(Heard::record, &heard, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    ASSERT_EQ(mdb_connection_set_on_reconnected(connection, onReconnected, &heard, nullptr), 1);
    const auto first = heard.waitFor(1);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].rfind(row.heard, 0), 0u) << first[0];
    // The callback has heard the error but nothing is stored, which is the difference between a
    // login still being tried and a failed connection.
    EXPECT_EQ(currentError(connection), "");
    row.after();
    const auto errors = heard.waitFor(2);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "0 reconnected");
    EXPECT_EQ(currentError(connection), "");
    mdb_connection_destroy(&connection);
    // Still two after the tear-down: neither the repeated attempts nor destroy added an entry.
    EXPECT_EQ(heard.errors().size(), 2u);
  }
}

// The bus daemon goes: the connection has failed, said by its stored error.
TEST_F(MdbConnection, WithoutAnErrorCallbackTheConnectionStillFails) {
  mdb_connection_t* connection = create(nullptr);
  ASSERT_NE(connection, nullptr);
  // An empty job; once it returns, the loop thread is known to be running before the bus is taken
  // away.
  onLoop(connection, [](mdb_connection_t*) {});
  bus.reset();
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Without a callback there is nothing to wait on, so the stored error is polled, for a minute at
  // most.
  while ((error = currentError(connection)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(error.rfind("-2 Connection error occurred : Failed to ", 0), 0u) << error;
  mdb_connection_destroy(&connection);
}

struct Blocker {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;   // guarded by mutex
  bool released = false;  // guarded by mutex
  int ranAfter = 0;       // loop thread only, read after the join
};

// Holds the loop thread until released is set, so that jobs posted meanwhile pile up in the ring.
void block(void* data) {
  auto* blocker = static_cast<Blocker*>(data);
  std::unique_lock<std::mutex> lock(blocker->mutex);
  blocker->running = true;
  blocker->changed.notify_all();
  blocker->changed.wait(lock, [&] { return blocker->released; });
}

void countRun(void* data) { ++static_cast<Blocker*>(data)->ranAfter; }

// Serves as the error callback. It can take the mutex although block() is still running, because a
// condition variable's wait gives the mutex up. Other errors are passed over.
void releaseOnQueueFull(const mdb_error_t* error, void* data) {
  auto* blocker = static_cast<Blocker*>(data);
  if (std::string(error->message) != "Job queue full") return;
  std::lock_guard<std::mutex> lock(blocker->mutex);
  blocker->released = true;
  blocker->changed.notify_all();
}

TEST_F(MdbConnection, DestroyWithAFullRingStillEndsTheLoopThread) {
  Blocker blocker;
  mdb_error_t* error = nullptr;
  mdb_connection_t* connection = mdb_connection_create(releaseOnQueueFull, &blocker, &error);
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(mdb_job_runner_post(connection->job_runner, block, &blocker), 1);
  {
    // Waits until block has left the ring. Otherwise it could still take up one of the thousand
    // places filled next, and the last of those posts would be refused.
    std::unique_lock<std::mutex> lock(blocker.mutex);
    blocker.changed.wait(lock, [&] { return blocker.running; });
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(mdb_job_runner_post(connection->job_runner, countRun, &blocker), 1);
  EXPECT_EQ(mdb_job_runner_post(connection->job_runner, countRun, &blocker), 0);
  // The tear-down job is refused; destroy says so on this thread (which
  // lets the blocked job go) and still reaches the loop.
  mdb_connection_destroy(&connection);
  EXPECT_EQ(connection, nullptr);
  // The jobs accepted before the refused one ran to the end before destroy returned: 1000 posted,
  // 1000 counted.
  EXPECT_EQ(blocker.ranAfter, 1000);
}

TEST_F(MdbConnection, BusGoneEndsTheLoopAndDestroyFreesWhatIsLeft) {
  mdb_connection_t* connection = create();
  ASSERT_NE(connection, nullptr) << createError;
  onLoop(connection, [](mdb_connection_t*) {});
  bus.reset();  // the bus daemon goes
  const auto errors = heard.waitFor(1);
  EXPECT_EQ(errors[0].rfind("-2 Failed to ", 0), 0u) << errors[0];
  // A thread may be joined only once, so thread_started is cleared after the join to keep destroy
  // from joining again.
  pthread_join(connection->thread, nullptr);  // the loop has ended
  connection->thread_started = 0;
  // Jobs still accepted are never run; destroy frees them (LeakSanitizer).
  int ran = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(mdb_job_runner_post(connection->job_runner, [](void* n) { ++*static_cast<int*>(n); }, &ran), 1);
  }
  mdb_connection_destroy(&connection);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(heard.errors().size(), 1u);
}

struct Publishing {
  mdb_data_channel_t* channel = nullptr;
  int completions = 0;
};

// Enters the reconnect in the same list as the errors, as "0 reconnected", so a test can check the
// order of both. The error can be a local because record copies its text.
void onReconnected(void* data) {
  mdb_error_t reconnected{0, const_cast<char*>("reconnected")};
  Heard::record(&reconnected, data);
}

TEST_F(MdbConnection, RedisRestartedWhilePublishingGivesOneErrorAndTheConnectionLogsInAgain) {
  mdb_connection_t* connection = create();
  ASSERT_NE(connection, nullptr) << createError;
  ASSERT_EQ(mdb_connection_set_on_reconnected(connection, onReconnected, &heard, nullptr), 1);
  Publishing publishing;
  const std::vector<uint8_t> message(64, 'x');
  // The channel is created and used on the loop thread. The 200 publishes run in one job, so the
  // loop does not turn between them.
  onLoop(connection, [&](mdb_connection_t* c) {
    publishing.channel = mdb_data_channel_create(c->data_connection, "t", "s", "1");
    for (int i = 0; i < 200; ++i) {
      mdb_data_channel_publish(
          publishing.channel, message.data(), message.size(),
          [](void* p, const mdb_error_t*) { ++static_cast<Publishing*>(p)->completions; }, &publishing, nullptr);
    }
  });
  redis.stop();
  redis.start();
  const auto errors = heard.waitFor(2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("-2 Failed when disconnecting from redis", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "0 reconnected");
  // Not a failure of the connection: it takes requests as before.
  EXPECT_EQ(currentError(connection), "");
  onLoop(connection, [&](mdb_connection_t*) { mdb_data_channel_destroy(&publishing.channel); });
  // Each publish was completed exactly once across the restart and the channel's destruction. The
  // count can be read here because onLoop's mutex orders the job before this line.
  EXPECT_EQ(publishing.completions, 200);
  mdb_connection_destroy(&connection);
  EXPECT_EQ(heard.errors().size(), 2u);
}

}  // namespace
