/*
 * Tests the redis data plane against a real redis started for each test, against a dead or forged
 * socket, and against credentials files written in a temporary device root. A connection is made
 * on a test loop that runs just while a test waits in runUntil, so callbacks and fields set right
 * after the connection is made are in place before anything is reported. The callbacks record into
 * plain structs, which the tests then compare. Tests about users run partly as root and partly in
 * a child process as uid 65534.
 */
#include "mdb/data.h"

#include <ev.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mdb/testing/TestLoop.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"

// Allocation sizes are watched through a sanitizer runtime's hooks, where
// the test runs under one whose header the compiler has.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SW_SANITIZED 1
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Compilers that lack __has_feature tell of the sanitizers through these macros instead.
#define SW_SANITIZED 1
#endif
#if defined(SW_SANITIZED) && defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
// Set when both hold, a sanitizer build and its header; watchAllocations() returns false without
// it and the size limits are then skipped.
#define SW_ALLOCATION_HOOKS 1
#endif
#endif

namespace {

using mdbtest::ErrorLog;
using mdbtest::TestLoop;

// Must stay the uid that runAsNobody() hands to setpriv, since the files given to this owner are
// read by that child.
const uid_t nobody = 65534;

// Every completion counts in calls, and a failed one adds its message to errors too, so calls
// minus errors.size() is the number redis took.
struct Published {
  int calls = 0;
  std::vector<std::string> errors;
};

// A null error is how success is told.
void onPublished(void* data, const mdb_error_t* error) {
  auto* published = static_cast<Published*>(data);
  ++published->calls;
  if (error != nullptr) published->errors.push_back(error->message);
}

// payloads and seconds grow together, so the same index in both is the same message. subscribed
// counts confirmations and goes past one when a reconnection subscribes again.
struct Received {
  int subscribed = 0;
  std::vector<std::string> payloads;
  std::vector<int32_t> seconds;
};

// Copies the payload by its size and not up to a NUL, so an empty payload still adds an entry and
// the count of messages stays right.
void onMessage(const mdb_message_t* message, void* data) {
  auto* received = static_cast<Received*>(data);
  received->payloads.emplace_back(reinterpret_cast<const char*>(message->payload.data), message->payload.size);
  received->seconds.push_back(message->timestamp->tv_sec);
}

void onSubscribed(void* data) { ++static_cast<Received*>(data)->subscribed; }

// Records the length with the 8-byte header included, which shows messages that a data subscriber
// would drop as too short.
void onRawMessage(const uint8_t*, size_t length, void* data) {
  static_cast<std::vector<size_t>*>(data)->push_back(length);
}
void onRawSubscribed(void*) {}

// Builds the bytes as they travel in redis: the header, then the payload. The nanoseconds are
// fixed at 500, which the layout test reads back; a payload of 2 bytes gives 10 bytes.
std::vector<uint8_t> packed(int32_t seconds, const std::string& payload) {
  std::vector<uint8_t> bytes(get_packed_message_size(payload.size()));
  const mdb_timestamp_t timestamp{seconds, 500};
  pack_message(bytes.data(), &timestamp, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  return bytes;
}

// What a data connection reports besides its data: failures of the
// connection, outages of redis and logins again.
struct Heard {
  // Kept apart because losing redis must show up in outages and leave failures empty; most outage
  // tests check both.
  ErrorLog failures;
  ErrorLog outages;
  int reconnections = 0;

  // Call it after connecting and before the loop runs: the outage of a failed start waits for the
  // loop, so nothing is missed. All three callbacks get the one user_data, so error_callback has
  // to be replaced together with it, or ErrorLog::record would take this struct for an ErrorLog.
  void listenTo(mdb_data_connection_t* connection) {
    connection->user_data = this;
    connection->error_callback = [](const mdb_error_t* e, void* d) {
      ErrorLog::record(e, &static_cast<Heard*>(d)->failures);
    };
    connection->on_outage = [](const mdb_error_t* e, void* d) {
      ErrorLog::record(e, &static_cast<Heard*>(d)->outages);
    };
    connection->on_reconnected = [](void* d) { ++static_cast<Heard*>(d)->reconnections; };
  }
};

class MdbData : public ::testing::Test {
 protected:
  // Comes before any connect(), because the connection looks for its login when it is made. Tests
  // that need a missing or wrong login change this file first.
  void SetUp() override { mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600); }
  // Runs before the members are destroyed, so the connection goes while its loop and redis still
  // exist, also when an ASSERT ended the test early.
  void TearDown() override { mdb_data_connection_destroy(&connection); }

  // Overwrites the member without releasing what it held, so a test that connects once per row
  // must destroy or disconnect the former connection first.
  mdb_data_connection_t* connect() {
    connection = mdb_data_connection_create(loop.loop(), ErrorLog::record, &errors);
    return connection;
  }

  // A publish round trip: once it completes, the logins went through.
  void publishAndWait(mdb_data_channel_t* channel, int32_t seconds, const std::string& payload, Published& published) {
    // Waiting for one call more than before, not for a fixed count, lets a test use the same
    // Published for several round trips.
    const int before = published.calls;
    const auto bytes = packed(seconds, payload);
    // Also 1 right after connect(), before the logins are answered: the publish is held and goes
    // out once redis takes it. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(mdb_data_channel_publish(channel, bytes.data(), bytes.size(), onPublished, &published, nullptr), 1);
    loop.runUntil([&] { return published.calls > before; });
  }

  // Declared first because redis is constructed with its path; members are destroyed in reverse
  // order, so the directory outlives the server in it.
  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis{root.path(), {{"root", "root-password"}, {"nobody", "nobody-password"}}};
  TestLoop loop;
  // Gets what the connection reports to the callback given at its creation; once Heard::listenTo
  // has run, reports go to Heard instead and this stays empty.
  ErrorLog errors;
  mdb_data_connection_t* connection = nullptr;
};

// redis answers a PUBLISH with the number of receivers, so this one is answered 0, and that must
// count as success.
TEST_F(MdbData, LogsInWithTheCredentialsFileAndAPublishToNoSubscriberCompletes) {
  ASSERT_NE(connect(), nullptr);
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "com.orvane.test", "src", "7");
  Published published;
  publishAndWait(channel, 1, "hello", published);
  EXPECT_EQ(published.calls, 1);
  EXPECT_TRUE(published.errors.empty());
  EXPECT_TRUE(errors.entries.empty());
  mdb_data_channel_destroy(&channel);
}

// Root without a credentials file has no built-in login: its connection
// waits, asking redis nothing, until the configured fallback appears.
TEST_F(MdbData, RootWithoutACredentialsFileUsesTheConfiguredFallbackOnly) {
  // SetUp wrote this file, so it has to go before connect() to make the start find no login.
  std::filesystem::remove(root.at("/run/redis-access-control/credentials/root.credentials"));
  // A baseline is needed because each reading of the counter logs in itself: two readings with no
  // other login between them differ by one.
  const int loginsBefore = redis.commandCalls("auth");
  ASSERT_NE(connect(), nullptr);
  Heard heard;
  heard.listenTo(connection);
  // A try without a login failed (the pause doubled).
  loop.runUntil([&] { return connection->backoff_ms >= 2 * MDB_REDIS_RECONNECT_FIRST_MS; });
  EXPECT_EQ(redis.commandCalls("auth"), loginsBefore + 1);  // the count's own redis-cli
  EXPECT_EQ(heard.reconnections, 0);

  // Written while the connection already waits, so the login below shows that each try looks for
  // credentials afresh.
  mdbroker::writeRootFallback(root.path(), "root root-password\n");
  // on_reconnected also tells of the first login when the start failed, so 1 here does not mean an
  // earlier connection was lost.
  loop.runUntil([&] { return heard.reconnections == 1; });
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
  Published published;
  publishAndWait(channel, 1, "x", published);
  EXPECT_TRUE(published.errors.empty());
  EXPECT_TRUE(errors.entries.empty());
  mdb_data_channel_destroy(&channel);
}

// A socket path that something holds without listening: connecting is
// refused, as when redis died and left its socket behind.
class DeadSocket {
 public:
  // Binds without listen(), so connect() finds the path but gets "Connection refused", where a
  // missing path gives "No such file or directory". bind() fails on a path that exists, so redis
  // has to be stopped and its socket gone before.
  explicit DeadSocket(const std::string& path) : path_(path), fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path);
    }
  }
  // Closing a Unix socket leaves its path in the file system; the unlink clears it for the redis
  // that starts there next.
  ~DeadSocket() {
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
};

// At a camera's boot redis, or the credentials to log in with, may come
// after the program, and the credentials file may hold a login redis refuses
// for a while: the connection is made all the same, says once why redis
// cannot be had (never the password), reads the credentials again at each
// try, and logs in when it can.
TEST_F(MdbData, ARedisNotReachableAtTheStartIsTriedAgainUntilItAnswers) {
  const std::string credentials = root.at("/run/redis-access-control/credentials/root.credentials").string();
  const auto login = [&](const char* words) { mdbroker::writeCredentials(root.path(), "root", words, 0, 0600); };
  // One obstacle at the start: before() sets it up ahead of connecting and after() takes it away,
  // upon which the connection must log in by itself.
  struct Row {
    const char* name;
    std::function<void()> before;
    std::function<void()> after;
    int code;            // of the outage heard
    std::string reason;  // why, or how it starts
  };
  // Lives outside the rows because one lambda makes the socket and another removes it, with the
  // retries in between.
  std::unique_ptr<DeadSocket> dead;
  // Code -2 stands for a redis that could not be had, -1 for a login it refused. redis answers
  // WRONGPASS for an unknown user as well as for a wrong password, hence the same reason in the
  // last two rows. The rows share one redis and one credentials file, so each after() leaves a
  // working login for the next; the last one leaves the stranger's login in the file.
  const Row rows[] = {
      {"no socket", [&] { redis.stop(); }, [&] { redis.start(); }, -2,
       "Failed when connecting to redis: No such file or directory"},
      {"a socket nobody listens on",
       [&] {
         redis.stop();
         dead = std::make_unique<DeadSocket>(redis.socketPath());
       },
       [&] {
         dead.reset();
         redis.start();
       },
       -2, "Failed when connecting to redis: Connection refused"},
      {"credentials not readable yet", [&] { std::filesystem::remove(credentials); },
       [&] { login("root root-password\n"); }, -2, "Failed when connecting to redis: no readable redis credentials"},
      {"a wrong password in a readable credentials file", [&] { login("root wrong-password\n"); },
       [&] { login("root root-password\n"); }, -1, "Auth error: WRONGPASS "},
      {"a user redis does not know yet", [&] { login("stranger stranger-password\n"); },
       [&] { redis.cli({"ACL", "SETUSER", "stranger", "on", ">stranger-password", "&*", "~*", "+@all"}); }, -1,
       "Auth error: WRONGPASS "},
  };
  // rfind with position 0 looks at the very start and nowhere else. Prefixes are compared because
  // redis adds its own words after WRONGPASS.
  const auto startsWith = [](const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; };
  ovk::log::CaptureForTest log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The capture spans all rows, and the check for a single line below is meant per row.
    log.clear();
    row.before();
    ASSERT_NE(connect(), nullptr);
    Heard heard;
    heard.listenTo(connection);
    Received received;
    // Redis cannot be had yet, but the subscriber is made all the same: its entry waits and is
    // subscribed at the login.
    mdb_data_subscriber_t* subscriber =
        mdb_data_subscriber_create(connection, "t", "s", "1", onMessage, onSubscribed, &received);
    ASSERT_NE(subscriber, nullptr);
    mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
    // A try failed (the pause doubled): what is published now is refused.
    loop.runUntil([&] { return connection->backoff_ms >= 2 * MDB_REDIS_RECONNECT_FIRST_MS; });
    const auto bytes = packed(1, "while away");
    Published published;
    // Once a try has failed a publish is refused with 0, unlike one made right after connecting,
    // which is held. The caller learns it from the return value and onPublished is not called, as
    // the empty errors after the recovery show.
    EXPECT_EQ(mdb_data_channel_publish(channel, bytes.data(), bytes.size(), onPublished, &published, nullptr), 0);
    ASSERT_EQ(heard.outages.entries.size(), 1u);
    EXPECT_EQ(heard.outages.entries[0].code, row.code);
    EXPECT_TRUE(startsWith(heard.outages.entries[0].message, row.reason)) << heard.outages.entries[0].message;
    // The reason is what the outage says, a refused login's in redis' words.
    const std::string why = row.code == -1 ? "the login was refused: " + row.reason.substr(std::strlen("Auth error: "))
                                           : row.reason.substr(std::strlen("Failed when connecting to redis: "));
    // Several tries have failed by now or are under way, but the log must hold one line for the
    // whole outage.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, LOG_WARNING);
    // With no credentials file the text is "redis not reachable yet, trying again 250 ms to 5 s
    // apart: no readable redis credentials". The two times are MDB_REDIS_RECONNECT_FIRST_MS and
    // MDB_REDIS_RECONNECT_MAX_MS written out, so changing those means changing this text.
    EXPECT_TRUE(startsWith(log.lines()[0].text, "redis not reachable yet, trying again 250 ms to 5 s apart: " + why))
        << log.lines()[0].text;
    for (const char* password : {"wrong-password", "stranger-password"}) {
      EXPECT_EQ(log.lines()[0].text.find(password), std::string::npos) << log.lines()[0].text;
    }

    row.after();
    loop.runUntil([&] { return heard.reconnections == 1; });
    // Publishing has to wait for the confirmation: the two contexts are separate connections and
    // redis keeps no message for a subscriber that comes later.
    loop.runUntil([&] { return received.subscribed == 1; });
    publishAndWait(channel, 2, "after", published);
    EXPECT_TRUE(published.errors.empty());
    loop.runUntil([&] { return received.payloads.size() == 1; });
    // Being first in the list, it also shows that the refused "while away" was not delivered late.
    EXPECT_EQ(received.payloads[0], "after");
    EXPECT_EQ(heard.outages.entries.size(), 1u);
    EXPECT_TRUE(heard.failures.entries.empty());
    EXPECT_EQ(log.lines().size(), 1u);
    // The subscriber and the channel point to the connection, so both go before it.
    mdb_data_subscriber_destroy(&subscriber);
    mdb_data_channel_destroy(&channel);
    mdb_data_connection_destroy(&connection);
  }
  EXPECT_TRUE(errors.entries.empty());
}

// The largest allocation made while the hooks watch; only where a sanitizer
// runtime offers the hooks.
std::atomic<size_t> largestAllocation{0};
// Switches the recording on for the stretch a test measures, since the hooks stay installed for
// the rest of the process. Atomic, as is the maximum, because the hooks run on whatever thread
// allocates, the forged redis' one included.
std::atomic<bool> watchingAllocations{false};

// Returns whether sizes can be watched at all. Callers still run their other checks on false and
// leave out the size limit.
bool watchAllocations() {
#ifdef SW_ALLOCATION_HOOKS
  // A static initializer runs once per process, so two tests asking for the hooks install a single
  // pair.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(
                                    [](const volatile void*, size_t size) {
                                      // The hook runs inside the allocator, so it must not
                                      // allocate; it touches nothing but the two atomics.
                                      if (!watchingAllocations.load()) return;
                                      size_t seen = largestAllocation.load();
                                      // Raises the maximum without a lock. With seen 100 and size
                                      // 300, if another thread stores 200 first, the exchange
                                      // fails, seen becomes 200 and the loop tries again; had it
                                      // stored 400, the loop would end.
                                      while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
                                      }
                                    },
                                    [](const volatile void*) {}) != 0;
  return installed;
#else
  return false;
#endif
}

// A reply that declares more elements than any the client asks for is
// refused before hiredis allocates room for them ("*400000000" alone would
// take 3.2 GB), however it is nested or written.
TEST(MdbReplies, AnArrayLargerThanAnyExpectedReplyIsRefusedUnallocated) {
  // Exactly MDB_REDIS_MAX_REPLY_ELEMENTS elements, each the integer 1, to show that the limit
  // itself still passes.
  std::string sixteen = "*16\r\n";
  for (int i = 0; i < 16; ++i) sixteen += ":1\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    bool reply;
    int refused;  // the count refused by the client's bound; 0 for none
  };
  // The refused rows send just the array's header and none of its elements. A reader that accepted
  // the count would wait for more and return REDIS_OK without a reply, so REDIS_ERR proves the
  // refusal came from the count alone. The nested row shows that the bound holds for inner arrays
  // too.
  const Row rows[] = {
      {"a message", "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$1\r\nx\r\n", true, 0},
      {"the most elements allowed", sixteen, true, 0},
      {"one more", "*17\r\n", false, 17},
      {"four hundred million", "*400000000\r\n", false, 400000000},
      {"nested", "*3\r\n$7\r\nmessage\r\n*400000000\r\n", false, 400000000},
      // hiredis itself refuses these counts.
      {"a negative count", "*-5\r\n", false, 0},
      {"beyond 32 bits", "*5000000000\r\n", false, 0},
  };
  const bool watching = watchAllocations();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    redisReader* reader = redisReaderCreate();
    ASSERT_NE(reader, nullptr);
    // Has to outlive the reader's parsing, because boundReplies() takes its address here and the
    // count is stored there later.
    int refused = 0;
    tidewire::boundReplies(reader, &refused);
    largestAllocation = 0;
    watchingAllocations = true;
    // Feeding just buffers the bytes; they are parsed, and refused, in redisReaderGetReply below.
    ASSERT_EQ(redisReaderFeed(reader, row.bytes.data(), row.bytes.size()), REDIS_OK);
    void* reply = nullptr;
    const int status = redisReaderGetReply(reader, &reply);
    // Switched off before the checks, so that what gtest allocates is not measured.
    watchingAllocations = false;
    EXPECT_EQ(status, row.reply ? REDIS_OK : REDIS_ERR);
    EXPECT_EQ(reply != nullptr, row.reply);
    EXPECT_EQ(refused, row.refused);
    if (watching) {
      // Leaves room for hiredis' own buffers. An array of 17 pointers takes 136 bytes and would
      // pass this limit, so that row rests on the status and the refused count; the limit is for
      // the row of 400000000, which at 8 bytes each is 3.2 GB.
      EXPECT_LT(largestAllocation.load(), size_t{64 * 1024});
    }
    if (reply != nullptr) freeReplyObject(reply);
    redisReaderFree(reader);
  }
  if (!watching) std::fputs("allocation sizes not watched: no sanitizer runtime\n", stderr);
}

// A stand-in for redis on its socket that accepts every login and then
// sends one reply nobody asked for.
class ForgedRedis {
 public:
  // The thread starts last, as serve() uses the listener, the pipe and the answer. Since listen()
  // has succeeded when the constructor returns, a client can connect at once without waiting for
  // the thread.
  ForgedRedis(const std::string& path, std::string afterLogin) : afterLogin_(std::move(afterLogin)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 || pipe(stop_) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    path_ = path;
    thread_ = std::thread([this] { serve(); });
  }
  ~ForgedRedis() {
    (void)!write(stop_[1], "x", 1);
    // The byte written to the pipe ends the endless poll(). Joining before the descriptors are
    // closed keeps the thread from polling a number that is closed or already given to something
    // else.
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) close(fd);
    unlink(path_.c_str());
  }

 private:
  // One thread serves all clients. The poll list is built anew each turn: slot 0 is the stop pipe,
  // slot 1 the listener, and the clients follow from slot 2.
  void serve() {
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int client : clients) fds.push_back({client, POLLIN, 0});
      // A poll cut short by a signal leaves revents unusable, so the turn starts over.
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        // The poll list of this turn was made before the client came, so its first command is read
        // in the next turn.
        const int client = accept(listener_, nullptr, nullptr);
        if (client >= 0) clients.push_back(client);
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[512];
        if (read(fds[i].fd, buffer, sizeof buffer) <= 0) continue;
        // What was read is not looked at: each read gets one +OK, which answers the login, with
        // the unasked reply right behind it in the same write.
        const std::string answer = "+OK\r\n" + afterLogin_;
        (void)!write(fds[i].fd, answer.data(), answer.size());
      }
    }
    for (int client : clients) close(client);
  }

  std::string afterLogin_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// What redis sends is outside input: a reply too large for any request
// drops the connection as broken, reported once, and it is tried again.
TEST_F(MdbData, ARedisReplyTooLargeForAnyRequestDropsTheConnection) {
  // Frees the socket path, which the forged redis then binds.
  redis.stop();
  ForgedRedis forged(redis.socketPath(), "*400000000\r\n");
  const bool watching = watchAllocations();
  // Watching starts ahead of connecting so that the contexts' readers are covered from their first
  // byte, over more than one try.
  largestAllocation = 0;
  watchingAllocations = true;
  ASSERT_NE(connect(), nullptr);
  Heard heard;
  heard.listenTo(connection);
  loop.runUntil([&] { return !heard.outages.entries.empty(); });
  // A further try has failed too, so the single outage checked next was not reported again for it.
  loop.runUntil([&] { return connection->backoff_ms >= 2 * MDB_REDIS_RECONNECT_FIRST_MS; });
  watchingAllocations = false;
  ASSERT_EQ(heard.outages.entries.size(), 1u);
  EXPECT_EQ(heard.outages.entries[0].code, -2);
  const std::string& message = heard.outages.entries[0].message;
  EXPECT_EQ(message.rfind("Failed when disconnecting from redis", 0), 0u) << message;
  // Looked for apart from the start of the message, so the text between the two may differ. The
  // count is the one the forged redis declared and 16 is MDB_REDIS_MAX_REPLY_ELEMENTS.
  EXPECT_NE(message.find(": a reply of 400000000 elements refused (at most 16 expected)"), std::string::npos)
      << message;
  // Stays 0 although each login was answered +OK: a connection dropped by the reply behind it does
  // not count as logged in again.
  EXPECT_EQ(heard.reconnections, 0);
  EXPECT_TRUE(errors.entries.empty());
  if (watching) {
    // Far wider than the limit for a lone reader, because everything the process allocates
    // meanwhile is seen here; the 3.2 GB array would still exceed it.
    EXPECT_LT(largestAllocation.load(), size_t{16 * 1024 * 1024});
  }
}

// Two subscribers with one topic and id share a redis channel: one SUBSCRIBE serves both, each
// gets every message, and the UNSUBSCRIBE goes out once, after the last of them is gone.
TEST_F(MdbData, SubscriptionsShareOneRedisSubscription) {
  ASSERT_NE(connect(), nullptr);
  const int subscribesBefore = redis.commandCalls("subscribe");
  const int unsubscribesBefore = redis.commandCalls("unsubscribe");
  Received first, second;
  mdb_data_subscriber_t* a = mdb_data_subscriber_create(connection, "topic", "s", "id", onMessage, onSubscribed, &first);
  mdb_data_subscriber_t* b =
      mdb_data_subscriber_create(connection, "topic", "s", "id", onMessage, onSubscribed, &second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(second.subscribed, 1);  // told at once, nothing sent
  loop.runUntil([&] { return first.subscribed == 1; });
  EXPECT_EQ(redis.commandCalls("subscribe"), subscribesBefore + 1);

  // The source differs from the subscribers' on purpose: the redis channel name is made of the
  // topic and the id alone, so the messages still arrive.
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "topic", "other-source", "id");
  Published published;
  publishAndWait(channel, 42, "payload", published);
  publishAndWait(channel, 43, "", published);
  // A completed publish does not mean a delivered message: completions come on the publish context
  // and messages on the subscribe context, so both lists are waited for.
  loop.runUntil([&] { return first.payloads.size() == 2 && second.payloads.size() == 2; });
  EXPECT_EQ(first.payloads, (std::vector<std::string>{"payload", ""}));
  EXPECT_EQ(second.payloads, first.payloads);
  EXPECT_EQ(first.seconds, (std::vector<int32_t>{42, 43}));

  mdb_data_subscriber_destroy(&a);
  EXPECT_EQ(a, nullptr);
  mdb_data_subscriber_destroy(&b);
  // A later subscription's confirmation comes after redis handled the
  // UNSUBSCRIBE sent before it on the same context.
  Received later;
  mdb_data_subscriber_t* c = mdb_data_subscriber_create(connection, "else", "s", "id", onMessage, onSubscribed, &later);
  loop.runUntil([&] { return later.subscribed == 1; });
  // One for the two subscribers destroyed above. The later one is destroyed after this count so
  // that its own UNSUBSCRIBE stays out of it.
  EXPECT_EQ(redis.commandCalls("unsubscribe"), unsubscribesBefore + 1);
  mdb_data_subscriber_destroy(&c);
  mdb_data_channel_destroy(&channel);
  EXPECT_TRUE(errors.entries.empty());
}

TEST_F(MdbData, EmptyPayloadIsTheBareHeaderAndShortMessagesAreDropped) {
  ASSERT_NE(connect(), nullptr);
  Received received;
  mdb_data_subscriber_t* subscriber = mdb_data_subscriber_create(connection, "t", "s", "1", onMessage, onSubscribed,
                                                                 &received);
  loop.runUntil([&] { return received.subscribed == 1; });
  std::vector<size_t> rawLengths;
  // A second entry on the same redis channel, without the subscriber's header check, shows that
  // the short message did arrive and was dropped by the client, not lost on the way.
  mdb_data_subscription_entry_t* raw = mdb_data_subscription_manager_redis_subscribe(
      &connection->manager, "orvane_metadata:v1:t:1", onRawMessage, onRawSubscribed, &rawLengths);

  // Seven bytes, one short of the header. It is sent through redis-cli because packed() always
  // writes a whole header.
  redis.cli({"PUBLISH", "orvane_metadata:v1:t:1", "1234567"});
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
  Published published;
  publishAndWait(channel, 5, "", published);
  loop.runUntil([&] { return rawLengths.size() == 2; });
  // 7 is the short message and 8 the bare header of the empty payload; of the two the subscriber
  // must pass on just the second.
  EXPECT_EQ(rawLengths, (std::vector<size_t>{7, 8}));
  EXPECT_EQ(received.payloads, (std::vector<std::string>{""}));
  EXPECT_EQ(received.seconds, (std::vector<int32_t>{5}));

  mdb_data_subscriber_destroy(&subscriber);
  // 1 for an entry the manager holds, 0 for a null one.
  EXPECT_EQ(mdb_data_subscription_manager_redis_unsubscribe(&connection->manager, raw), 1);
  EXPECT_EQ(mdb_data_subscription_manager_redis_unsubscribe(&connection->manager, nullptr), 0);
  mdb_data_channel_destroy(&channel);
}

TEST_F(MdbData, TheThirtyThirdSubscriptionIsRefused) {
  ASSERT_NE(connect(), nullptr);
  std::vector<size_t> lengths;
  std::vector<mdb_data_subscription_entry_t*> entries;
  // As many as MDB_MAX_SUBSCRIPTIONS. The loop does not run in this test, so the entries are taken
  // before redis has confirmed any.
  for (int i = 0; i < 32; ++i) {
    const std::string name = "channel-" + std::to_string(i);
    entries.push_back(mdb_data_subscription_manager_redis_subscribe(&connection->manager, name.c_str(), onRawMessage,
                                                                     onRawSubscribed, &lengths));
    ASSERT_NE(entries.back(), nullptr) << i;
  }
  // channel-0 is already subscribed and would need no new SUBSCRIBE, yet it is refused: the limit
  // counts entries, not redis channels.
  EXPECT_EQ(mdb_data_subscription_manager_redis_subscribe(&connection->manager, "channel-0", onRawMessage,
                                                          onRawSubscribed, &lengths),
            nullptr);
  EXPECT_EQ(mdb_data_subscription_manager_redis_subscribe(&connection->manager, "x", nullptr, onRawSubscribed,
                                                          &lengths),
            nullptr);
  // The entries point to lengths, which ends with this test body while the connection lives on
  // until TearDown.
  for (auto* entry : entries) mdb_data_subscription_manager_redis_unsubscribe(&connection->manager, entry);
}

TEST_F(MdbData, RedisGoneFailsWhatWaitsReportsOnceAndLogsInAgain) {
  ASSERT_NE(connect(), nullptr);
  Heard heard;
  heard.listenTo(connection);
  // Counts over the whole outage, so a 2 in either field means once before redis went and once
  // after it came back.
  struct Subscription {
    int confirmations = 0;
    int messages = 0;
  } subscription;
  // Lambdas that capture nothing convert to the plain function pointers wanted here; their state
  // comes in through user_data.
  mdb_data_subscription_entry_t* entry = mdb_data_subscription_manager_redis_subscribe(
      &connection->manager, "orvane_metadata:v1:t:1",
      [](const uint8_t*, size_t, void* d) { ++static_cast<Subscription*>(d)->messages; },
      [](void* d) { ++static_cast<Subscription*>(d)->confirmations; }, &subscription);
  ASSERT_NE(entry, nullptr);
  loop.runUntil([&] { return subscription.confirmations == 1; });
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
  Published published;
  publishAndWait(channel, 1, "before", published);
  loop.runUntil([&] { return subscription.messages == 1; });
  const auto bytes = packed(2, std::string(1000, 'x'));
  int queued = 0;
  for (int i = 0; i < 100; ++i) {
    // Adds the return values, so queued is the number of publishes taken, and those are the ones
    // that owe a callback.
    queued += mdb_data_channel_publish(channel, bytes.data(), bytes.size(), onPublished, &published, nullptr);
  }
  redis.stop();
  // The loop has not turned since the publishes were queued, so none has gone out and all of them
  // must fail. With 100 taken, calls reaches 101, the first being the earlier success, and errors
  // holds 100.
  loop.runUntil([&] { return published.calls == 1 + queued; });
  EXPECT_EQ(published.errors.size(), static_cast<size_t>(queued));
  // Nothing goes out meanwhile, and the caller hears it.
  EXPECT_EQ(mdb_data_channel_publish(channel, bytes.data(), bytes.size(), onPublished, &published, nullptr), 0);
  // Two tries fail while redis is away (the pause doubles each time).
  loop.runUntil([&] { return connection->backoff_ms >= 4 * MDB_REDIS_RECONNECT_FIRST_MS; });
  redis.start();
  loop.runUntil([&] { return heard.reconnections == 1; });
  ASSERT_EQ(heard.outages.entries.size(), 1u);
  EXPECT_EQ(heard.outages.entries[0].code, -2);
  EXPECT_EQ(heard.outages.entries[0].message.rfind("Failed when disconnecting from redis", 0), 0u)
      << heard.outages.entries[0].message;
  EXPECT_TRUE(heard.failures.entries.empty());  // no connection-level failure
  EXPECT_TRUE(errors.entries.empty());
  // Logged in again, with the subscription made again.
  loop.runUntil([&] { return subscription.confirmations == 2; });
  publishAndWait(channel, 3, "after", published);
  // Unchanged since the outage, so neither the publish refused meanwhile nor the one just made
  // added an error.
  EXPECT_EQ(published.errors.size(), static_cast<size_t>(queued));
  loop.runUntil([&] { return subscription.messages == 2; });
  mdb_data_subscription_manager_redis_unsubscribe(&connection->manager, entry);
  mdb_data_channel_destroy(&channel);
}

// redis restarted with a rotated password: the kept login is refused once,
// reported once without failing the connection, and the next try logs in
// with the credentials file read again (rewritten while redis was away, or
// only after the refusal); the subscription is made again.
TEST_F(MdbData, ALoginRefusedOnReconnectingReadsTheCredentialsAgain) {
  struct Row {
    const char* name;
    bool rewrittenWhileAway;
  };
  // Carried over from row to row, because redis keeps the rotated password.
  std::string password = "root-password";
  for (const Row& row :
       {Row{"file rewritten while redis was away", true}, Row{"file rewritten after the refusal", false}}) {
    SCOPED_TRACE(row.name);
    // The first row turns root-password into root-password-rotated, and the second adds another
    // -rotated to that.
    const std::string rotated = password + "-rotated";
    ASSERT_NE(connect(), nullptr);
    Heard heard;
    heard.listenTo(connection);
    Received received;
    mdb_data_subscriber_t* subscriber =
        mdb_data_subscriber_create(connection, "t", "s", "1", onMessage, onSubscribed, &received);
    ASSERT_NE(subscriber, nullptr);
    loop.runUntil([&] { return received.subscribed == 1; });
    mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
    Published published;
    publishAndWait(channel, 1, "before", published);
    loop.runUntil([&] { return received.payloads.size() == 1; });

    redis.stop();
    // Changed while redis is down, so the connection still holds the former login when redis comes
    // back.
    redis.setPassword("root", rotated);
    loop.runUntil([&] { return heard.outages.entries.size() == 1; });
    // Even with the new file in place the kept login is tried first, so both rows expect a
    // refusal; the file is read again for the try after it.
    if (row.rewrittenWhileAway) mdbroker::writeCredentials(root.path(), "root", "root " + rotated + "\n", 0, 0600);
    redis.start();
    // The second condition ends the wait if redis took the kept login, so that the ASSERT below
    // reports it at once.
    loop.runUntil([&] { return heard.outages.entries.size() == 2 || heard.reconnections > 0; });
    ASSERT_EQ(heard.outages.entries.size(), 2u);
    // Entry 0 is the loss of redis and entry 1 the refused login.
    EXPECT_EQ(heard.outages.entries[1].code, -1);
    EXPECT_EQ(heard.outages.entries[1].message.rfind("Auth error: WRONGPASS", 0), 0u)
        << heard.outages.entries[1].message;
    if (!row.rewrittenWhileAway) mdbroker::writeCredentials(root.path(), "root", "root " + rotated + "\n", 0, 0600);
    loop.runUntil([&] { return heard.reconnections == 1; });
    EXPECT_EQ(heard.outages.entries.size(), 2u);  // the refusal once
    EXPECT_TRUE(heard.failures.entries.empty());  // the connection did not fail
    loop.runUntil([&] { return received.subscribed == 2; });
    publishAndWait(channel, 2, "after", published);
    EXPECT_TRUE(published.errors.empty());
    loop.runUntil([&] { return received.payloads.size() == 2; });
    EXPECT_EQ(received.payloads.back(), "after");
    mdb_data_subscriber_destroy(&subscriber);
    mdb_data_channel_destroy(&channel);
    // Done in each row, as connect() overwrites the pointer for the next one.
    mdb_data_connection_destroy(&connection);
    password = rotated;
  }
  EXPECT_TRUE(errors.entries.empty());
}

TEST_F(MdbData, GracefulDisconnectRunsTheActionOnceBothContextsAreGone) {
  ASSERT_NE(connect(), nullptr);
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
  Published published;
  publishAndWait(channel, 1, "x", published);
  mdb_data_channel_destroy(&channel);
  int actions = 0;
  // The count goes in as user_data, since a C callback cannot capture it.
  mdb_data_connection_disconnect(&connection, [](void* count) { ++*static_cast<int*>(count); }, &actions);
  // The caller's pointer is cleared at once, while the contexts are still closing on the loop; the
  // action tells when they are gone.
  EXPECT_EQ(connection, nullptr);
  loop.runUntil([&] { return actions == 1; });
  EXPECT_TRUE(errors.entries.empty());
}

// A login redis refuses at the start, with the connection closed at each
// point of its handling: the close completes once, and nothing touches the
// record after it (the sanitizers watch the contexts hiredis frees late).
TEST_F(MdbData, ALoginRefusedAtTheStartClosesCleanlyWheneverTheCloseComes) {
  mdbroker::writeCredentials(root.path(), "root", "root wrong-password\n", 0, 0600);
  struct Row {
    const char* name;
    std::function<bool(const Heard&)> closeWhen;
  };
  // The first condition holds from the start, so the close comes before any reply. The third sees
  // a publish context again after the refusal was reported, which means the next try is under way.
  const Row rows[] = {
      {"before redis answered the logins", [](const Heard&) { return true; }},
      {"once the refusal was heard, before the next try", [](const Heard& heard) { return !heard.outages.entries.empty(); }},
      {"while the next try's logins wait for their reply",
       [&](const Heard& heard) { return !heard.outages.entries.empty() && connection->publish_context != nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(connect(), nullptr);
    Heard heard;
    heard.listenTo(connection);
    mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
    loop.runUntil([&] { return row.closeWhen(heard); });
    mdb_data_channel_destroy(&channel);
    int actions = 0;
    mdb_data_connection_disconnect(&connection, [](void* count) { ++*static_cast<int*>(count); }, &actions);
    // The action writes to a local of this row, so the row must not end before it ran.
    loop.runUntil([&] { return actions == 1; });
    // The loop turns a few times more: what hiredis frees late comes now.
    for (int turn = 0; turn < 3; ++turn) ev_run(loop.loop(), EVRUN_NOWAIT);
    EXPECT_EQ(actions, 1);
    // At most one and not exactly one, because in the first row the close may come before the
    // refusal is heard.
    EXPECT_LE(heard.outages.entries.size(), 1u);
    EXPECT_TRUE(heard.failures.entries.empty());
  }
  EXPECT_TRUE(errors.entries.empty());
}

TEST(MdbDataNames, RedisChannelNameAndPackedLayout) {
  char* name = mdb_data_redis_topic_create("com.orvane.scw.motion_in_area", "abc");
  EXPECT_STREQ(name, "orvane_metadata:v1:com.orvane.scw.motion_in_area:abc");
  // The name is the caller's to release with free().
  free(name);
  EXPECT_EQ(mdb_data_redis_topic_create(nullptr, "abc"), nullptr);

  const auto bytes = packed(0x01020304, "ab");
  // 8 bytes of header and 2 of payload.
  ASSERT_EQ(bytes.size(), 10u);
  int32_t seconds, nanoseconds;
  // The header holds two 32-bit integers in the machine's own byte order, seconds at offset 0 and
  // nanoseconds at 4. memcpy reads them without asking anything of the buffer's alignment.
  std::memcpy(&seconds, bytes.data(), 4);
  std::memcpy(&nanoseconds, bytes.data() + 4, 4);
  EXPECT_EQ(seconds, 0x01020304);
  EXPECT_EQ(nanoseconds, 500);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end()), "ab");

  mdb_message_t view{};
  ASSERT_EQ(packed_message_to_message_view(&view, bytes.data(), bytes.size()), 1);
  EXPECT_EQ(view.payload.size, 2u);
  // The view points into the packed bytes and copies nothing, so it is valid as long as they are.
  EXPECT_EQ(view.payload.data, bytes.data() + 8);
  EXPECT_EQ(view.timestamp->tv_sec, 0x01020304);
  // One byte short of the header gives 0, which is how short messages are told apart.
  EXPECT_EQ(packed_message_to_message_view(&view, bytes.data(), 7), 0);
}

// Credentials files: the checks that keep someone else's login out, and
// the parse that takes exactly the two words the file holds.
TEST(MdbCredentials, ReadsOnlyTheUsersOwnTwoWordFile) {
  enum Kind { File, Link, Fifo, Directory };
  // One file and the code expected for it: 0 for a login, -5 for a file whose content, owner or
  // mode is refused, -4 for a path that is no regular file. The last two members have defaults, so
  // most rows leave them out.
  struct Case {
    const char* name;
    std::string content;
    uid_t owner;
    mode_t mode;
    int expected;
    Kind kind = File;
    std::string password = "s3cret";
  };
  // As long as maxCredentialsWord allows; a row with one letter more must fail.
  const std::string longest(63, 'p');
  // The NUL row passes its length of 14, because the literal would otherwise end at the NUL and
  // turn into a two-word file. The row longer than a login holds two good words followed by 300
  // spaces and is refused for its length alone.
  const Case cases[] = {
      {"two words", "alice s3cret\n", 0, 0600, 0},
      {"readable by all", "alice s3cret\n", 0, 0644, 0},
      {"tabs, lines and CRLF", "\talice\r\ns3cret\r\n", 0, 0600, 0},
      {"63-character password", "alice " + longest + "\n", 0, 0600, 0, File, longest},
      {"64-character password", "alice " + longest + "p\n", 0, 0600, -5},
      {"64-character user", std::string(64, 'u') + " s3cret\n", 0, 0600, -5},
      {"three words", "alice s3cret trailing\n", 0, 0600, -5},
      {"one word", "alice\n", 0, 0600, -5},
      {"empty", "", 0, 0600, -5},
      {"NUL in a word", std::string("alice s3\0cret\n", 14), 0, 0600, -5},
      {"longer than a login", "alice s3cret\n" + std::string(300, ' '), 0, 0600, -5},
      {"writable by the group", "alice s3cret\n", 0, 0620, -5},
      {"writable by others", "alice s3cret\n", 0, 0602, -5},
      {"another owner", "alice s3cret\n", nobody, 0600, -5},
      {"a link to a good file", "alice s3cret\n", 0, 0600, -4, Link},
      {"a FIFO", "", 0, 0600, -4, Fifo},
      {"a directory", "", 0, 0700, -4, Directory},
  };
  for (const auto& c : cases) {
    // A new root for each case, so no file, link or FIFO of an earlier one is left at the path.
    ovk::testing::TempDeviceRoot root;
    mdbroker::writeCredentials(root.path(), "root", c.content, c.owner, c.mode);
    const std::string file = root.at("/run/redis-access-control/credentials/root.credentials");
    if (c.kind != File) {
      const std::string target = file + ".target";
      // The good file moves aside and the other kind takes its place, so the link leads to a file
      // that would pass by itself and is refused for being a link.
      std::filesystem::rename(file, target);
      if (c.kind == Link) std::filesystem::create_symlink(target, file);
      if (c.kind == Fifo) {
        ASSERT_EQ(mkfifo(file.c_str(), c.mode), 0);
      }
      if (c.kind == Directory) std::filesystem::create_directory(file);
    }
    char* user = nullptr;
    char* password = nullptr;
    EXPECT_EQ(redis_credentials(&user, &password), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_STREQ(user, "alice") << c.name;
      EXPECT_EQ(std::string(password != nullptr ? password : ""), c.password) << c.name;
    } else {
      // A failure leaves both outputs null, so the frees below have nothing to release.
      EXPECT_EQ(user, nullptr) << c.name;
      EXPECT_EQ(password, nullptr) << c.name;
    }
    free(user);
    free(password);
  }
  char* user = nullptr;
  // Without a place for one of the words the call is refused with -1, a code apart from those for
  // files.
  EXPECT_EQ(redis_credentials(&user, nullptr), -1);
}

TEST(MdbCredentials, APathThatDoesNotFitIsRefusedNotCut) {
  ovk::testing::TempDir dir;
  // A root so long that the file's path exceeds a path's limit; cut, it would
  // name the directory below.
  const std::string longRoot = dir.path().string() + "/" + std::string(PATH_MAX - 20, 'r');
  // With the Linux PATH_MAX of 4096 the root ends in 4076 letters, and the 54 characters of
  // "/run/redis-access-control/credentials/root.credentials" take the path past the limit.
  ovk::testing::ScopedEnv env("DEVICE_ROOT", longRoot.c_str());
  char* user = nullptr;
  char* password = nullptr;
  EXPECT_EQ(redis_credentials(&user, &password), -4);
  EXPECT_EQ(user, nullptr);
}

// Runs one test of this program again as nobody; the child does the checks.
int runAsNobody(const char* test) {
  // The order of the words matters: setpriv changes the user and drops the groups, then starts
  // what follows it.
  std::vector<std::string> args{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& word : privatebus::launcher()) args.push_back(word);
  // Resolved here, because in the child /proc/self/exe would name the program running there,
  // setpriv at first.
  args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  // Selects the calling test alone. The child is not root, so it takes the other branch of that
  // test and does not start a further child.
  args.push_back(std::string("--gtest_filter=") + test);
  auto child = privatebus::spawn(args);
  // Reads to the end of the output before waiting, as a child blocked on a full pipe would never
  // exit.
  const std::string output = child->readAll();
  const int status = child->wait();
  if (status != 0) std::fputs(output.c_str(), stderr);  // the child's failures
  return status;
}

// Without its own credentials file a user other than root gets no login,
// root's fallback notwithstanding: its connection waits for one.
TEST(MdbDataAsUser, NoCredentialsFileGivesNoLogin) {
  // The root half prepares redis and the files and starts the child; what follows the block is the
  // child's half.
  if (getuid() == 0) {
    ovk::testing::TempDeviceRoot root;
    mdbroker::LocalRedis redis(root.path(), {{"nobody", "nobody-password"}});
    mdbroker::writeRootFallback(root.path(), "root root-password\n");
    // A login redis would take, readable by the child but filed under another user's name, so the
    // child must not pick it up.
    mdbroker::writeCredentials(root.path(), "other", "nobody nobody-password\n", nobody, 0600);
    const int loginsBefore = redis.commandCalls("auth");
    EXPECT_EQ(runAsNobody("MdbDataAsUser.NoCredentialsFileGivesNoLogin"), 0);
    EXPECT_EQ(redis.commandCalls("auth"), loginsBefore + 1);  // the count's own redis-cli
    return;
  }
  char* user = nullptr;
  char* password = nullptr;
  // -4 here means that there is no file for this user; the root fallback written by the parent
  // must not be used in its place.
  EXPECT_EQ(redis_credentials(&user, &password), -4);
  TestLoop loop;
  ErrorLog errors;
  mdb_data_connection_t* connection = mdb_data_connection_create(loop.loop(), ErrorLog::record, &errors);
  ASSERT_NE(connection, nullptr);
  ErrorLog outages;
  connection->on_outage = ErrorLog::record;
  // Replaces the log given at creation. The error callback is the same function, so a failure of
  // the connection would land in outages as well and break the count of one.
  connection->user_data = &outages;
  loop.runUntil([&] { return connection->backoff_ms >= 2 * MDB_REDIS_RECONNECT_FIRST_MS; });
  ASSERT_EQ(outages.entries.size(), 1u);
  EXPECT_EQ(outages.entries[0].message, "Failed when connecting to redis: no readable redis credentials");
  // Seen from inside the client; the parent's count of logins checks the same from redis' side.
  EXPECT_EQ(connection->logged_in_once, 0);
  mdb_data_connection_destroy(&connection);
}

TEST(MdbDataAsUser, OwnCredentialsFileLogsIn) {
  if (getuid() == 0) {
    ovk::testing::TempDeviceRoot root;
    mdbroker::LocalRedis redis(root.path(), {{"nobody", "nobody-password"}});
    // Named after the user, owned by it and writable by it alone, which is what a user other than
    // root needs for a login.
    mdbroker::writeCredentials(root.path(), "nobody", "nobody nobody-password\n", nobody, 0600);
    EXPECT_EQ(runAsNobody("MdbDataAsUser.OwnCredentialsFileLogsIn"), 0);
    return;
  }
  TestLoop loop;
  ErrorLog errors;
  mdb_data_connection_t* connection = mdb_data_connection_create(loop.loop(), ErrorLog::record, &errors);
  ASSERT_NE(connection, nullptr);
  mdb_data_channel_t* channel = mdb_data_channel_create(connection, "t", "s", "1");
  Published published;
  const auto bytes = packed(1, "x");
  // Published before the login is answered, so it is held; its completion without an error is the
  // proof that the login went through.
  ASSERT_EQ(mdb_data_channel_publish(channel, bytes.data(), bytes.size(), onPublished, &published, nullptr), 1);
  loop.runUntil([&] { return published.calls == 1; });
  EXPECT_TRUE(published.errors.empty());
  EXPECT_TRUE(errors.entries.empty());
  mdb_data_channel_destroy(&channel);
  mdb_data_connection_destroy(&connection);
}

}  // namespace
