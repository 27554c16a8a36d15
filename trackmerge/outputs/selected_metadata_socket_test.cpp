// The selected-metadata socket with a real Unix-socket client: greeting,
// keep-alives, replacement, lost and slow clients, the socket file, and the
// output adapter's batches on the wire.
//
// The socket file gets the group "sdk", which this machine need not have: the
// test program has an /etc/group of its own (needs root, as CI has).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "tests/support/ProcessGroupFile.h"
#include "trackmerge/outputs/SelectedMetadataSocketOutput.h"
#include "trackmerge/outputs/SelectedMetadataSocketServer.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only guards against a hang when the server is broken.
constexpr auto kHangGuard = 20s;
// The length is given because the text holds zero bytes: without it the string would end after the
// first four. As Client::frame reads it, the zeros are a time of 0 and a payload length of 0.
const std::string kEmptyFrame("\x1C\xE1\xCE\xBB\0\0\0\0\0\0\0\0\0\0\0\0", 16);
constexpr unsigned kSdkGid = 4500;

// The start and stop requests a server posted.
class Posted {
 public:
  // Runs on whichever thread calls the post hook, hence the lock. A message that is no start or
  // stop request, or has another requester or target, is counted apart and leaves the channel
  // counts alone.
  void add(const std::shared_ptr<Message>& message) {
    const auto* request = dynamic_cast<const StartStopMessage*>(message.get());
    std::lock_guard<std::mutex> lock(mutex_);
    if (request == nullptr || request->requester != typeid(SelectedMetadataSocketServer) ||
        request->target != typeid(SelectedMetadataSocketOutputAdapter)) {
      ++strangers_;
    } else if (dynamic_cast<const StartMessage*>(request) != nullptr) {
      ++starts_[request->channel];
    } else {
      ++stops_[request->channel];
    }
    changed_.notify_all();
  }
  // Waits until at least that many of each were posted on the channel.
  bool waitFor(int starts, int stops, int channel = 1) {
    // The counts only grow, so a number that was already reached returns at once. A second start
    // in the same test therefore has to be awaited as 2, not 1.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard,
                             [&] { return starts_[channel] >= starts && stops_[channel] >= stops; });
  }
  int starts(int channel = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looking up a channel that has no entry inserts a zero, so an unseen channel reads as 0 and
    // the method cannot be const.
    return starts_[channel];
  }
  int stops(int channel = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_[channel];
  }
  int strangers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return strangers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> starts_;
  std::map<int, int> stops_;
  int strangers_ = 0;
};

// Counts the lists the sender takes and holds it after each while closed.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait, so that waitPopped can return while the sender is still held here.
    // The count and the test of open_ happen under one lock.
    ++popped_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void setOpen(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing does not stop a sender that is already past the gate; it is held at its next pass.
    open_ = open;
    changed_.notify_all();
  }
  // The count covers the whole test and is not reset when the gate opens or closes.
  bool waitPopped(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return popped_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int popped_ = 0;
};

// Set once the server listens.
class Flag {
 public:
  // The flag is never cleared, so a wait that begins after the server started listening returns at
  // once.
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return set_; });
  }
  bool isSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

struct Frame {
  std::string header;
  std::int64_t timestamp = 0;
  std::string payload;
  // Compares all 16 bytes, so a frame with no payload but a time other than 0 is not taken for a
  // keep-alive.
  bool isEmpty() const { return header == kEmptyFrame; }
};

// A client of the socket: connects at construction.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is never written, so the path stays terminated. A
    // longer path would be cut without an error.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The error is kept rather than failing here, because a refused connection is the expected
    // result in one test.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) connectError_ = errno;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets a test close the client early without the destructor closing
    // the same number again.
    fd_ = -1;
  }
  int connectError() const { return connectError_; }

  // Exactly `length` bytes; none at the end of the stream or after the guard.
  std::optional<std::string> read(std::size_t length) {
    // A length of 0 skips the loop and gives an empty string, not an empty optional. Frames
    // without a payload depend on this.
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      pollfd ready{fd_, POLLIN, 0};
      // The guard starts afresh for each piece received. A closed connection also makes poll
      // report the descriptor, and recv then tells data from the end.
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1) return {};
      const ssize_t got = ::recv(fd_, &bytes[done], length - done, 0);
      if (got <= 0) return {};
      // A stream socket may deliver a frame in pieces, so the count moves on by what came and the
      // next recv continues behind it.
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }
  std::optional<Frame> frame() {
    const auto header = read(16);
    if (!header) return {};
    Frame frame;
    frame.header = *header;
    std::uint64_t time = 0;
    // Shifts in the highest byte first. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended and overwriting the bits already gathered.
    for (int i = 4; i < 12; ++i) time = (time << 8) | static_cast<unsigned char>((*header)[i]);
    frame.timestamp = static_cast<std::int64_t>(time);
    std::uint32_t length = 0;
    // For example the bytes 00 01 11 70 give 0x11170, a payload of 70000 bytes.
    for (int i = 12; i < 16; ++i) length = (length << 8) | static_cast<unsigned char>((*header)[i]);
    const auto payload = read(length);
    if (!payload) return {};
    frame.payload = *payload;
    return frame;
  }
  // The next frame that is not a keep-alive.
  std::optional<Frame> dataFrame() {
    // The greeting has the same bytes as a keep-alive, so it is skipped as well if it has not been
    // read yet.
    for (;;) {
      auto next = frame();
      if (!next || !next->isEmpty()) return next;
    }
  }
  // Reads whole frames until the server closes; false when it does not.
  bool seesClose() {
    for (;;) {
      char byte;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1) return false;
      // Takes single bytes and throws them away, so data sent before the close is drained first. A
      // connection reset counts as a close; another error does not.
      const ssize_t got = ::recv(fd_, &byte, 1, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
  }

 private:
  int fd_;
  int connectError_ = 0;
};

// Servers are created inside the test bodies while the hooks and what they point to belong to the
// fixture, so these outlive the servers that call them.
class SocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(groups.error(), "") << "needs root for a private mount namespace";
    // The group file object is shared by the whole test program, so the group is set again for
    // each test; one test takes it away.
    groups.setExtraGroups({{"sdk", kSdkGid}});
    // The server needs this directory to bind its socket; the missing-directory case below shows
    // the error it gives otherwise.
    fs::create_directories(root.at("/run/trackmerge"));
    hooks.post = [this](std::shared_ptr<Message> message) { posted.add(message); };
    hooks.afterPop = [this] { gate.pass(); };
    hooks.listening = [this] { listening.set(); };
  }
  void TearDown() override { gate.setOpen(true); }

  std::string socketFile(int channel = 1) const { return ovk::devicePath(SelectedMetadataSocketServer::socketPath(channel)); }
  // A server of channel 1 that listens; none when it does not.
  std::unique_ptr<SelectedMetadataSocketServer> listeningServer() {
    auto server = std::make_unique<SelectedMetadataSocketServer>(1, hooks);
    // When the wait fails the server is destroyed on return, and the caller's assertion sees a
    // null pointer.
    return listening.wait() ? std::move(server) : nullptr;
  }
  // A client with its greeting, once the server posted `starts` start
  // requests in all; none when that does not happen.
  std::unique_ptr<Client> greetedClient(int starts = 1) {
    auto client = std::make_unique<Client>(socketFile());
    // The greeting alone does not show that the start request was posted, so that is awaited
    // separately. Callers can then compare exact counts.
    const bool greeted = client->connectError() == 0 && client->read(16) == kEmptyFrame;
    return greeted && posted.waitFor(starts, 0) ? std::move(client) : nullptr;
  }

  testsupport::ProcessGroupFile& groups = testsupport::ProcessGroupFile::instance();
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  Posted posted;
  Gate gate;
  Flag listening;
  SocketServerHooks hooks;
};

int countPrefixed(const ovk::log::CaptureForTest& log, int priority, const std::string& prefix) {
  int count = 0;
  for (const auto& line : log.lines()) {
    // rfind from position 0 can match only at the start of the text. This suits lines whose
    // ending, such as an error text, may vary.
    if (line.priority == priority && line.text.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// The greeting and the keep-alive are the same 16 bytes. greetedClient has consumed the first, so
// the read in the test body needs a second one that the server sends unasked.
TEST_F(SocketServerTest, GreetsStartsOnceAndKeepsTheClientAlive) {
  auto server = listeningServer();
  ASSERT_TRUE(server);
  auto client = greetedClient();
  ASSERT_TRUE(client);
  // Nothing flows: the next frame is a keep-alive.
  EXPECT_EQ(client->read(16), kEmptyFrame);
  EXPECT_EQ(posted.starts(), 1);
  EXPECT_EQ(posted.stops(), 0);
}

TEST_F(SocketServerTest, ANewClientReplacesTheHeldOneWithoutASecondStart) {
  auto server = listeningServer();
  ASSERT_TRUE(server);
  auto first = greetedClient();
  ASSERT_TRUE(first);
  // The swap is invisible in the requests: the channel keeps its one start and gets no stop,
  // although the first client is closed.
  Client second(socketFile());
  ASSERT_EQ(second.read(16), kEmptyFrame);
  EXPECT_TRUE(first->seesClose());
  EXPECT_EQ(second.read(16), kEmptyFrame);  // the new one is served
  EXPECT_EQ(posted.starts(), 1);
  EXPECT_EQ(posted.stops(), 0);
}

TEST_F(SocketServerTest, AClosingClientIsDroppedWithOneStop) {
  {
    auto server = listeningServer();
    ASSERT_TRUE(server);
    auto client = greetedClient();
    ASSERT_TRUE(client);
    client->close();
    ASSERT_TRUE(posted.waitFor(1, 1));
    // Nothing was enqueued, so it is a keep-alive that fails to reach the closed client. The log
    // is read only after the stop was posted.
    EXPECT_EQ(countPrefixed(log, LOG_INFO, "Failed to send: "), 1);
    // Either line may report the close, but together they must appear once, so that the client is
    // not closed twice.
    EXPECT_EQ(log.count(LOG_INFO, "Client socket closed\n") + log.count(LOG_INFO, "Send failed, closing client socket\n"),
              1);
  }
  // The other stop is the listener's, on the way out.
  EXPECT_EQ(posted.starts(), 1);
  // The server is destroyed at the end of the inner block, so the stop it posts while shutting
  // down is included: one for the lost client and one for the listener.
  EXPECT_EQ(posted.stops(), 2);
  EXPECT_EQ(posted.strangers(), 0);
}

TEST_F(SocketServerTest, BatchFramesCarryBigEndianTimeAndLength) {
  auto server = listeningServer();
  ASSERT_TRUE(server);
  auto client = greetedClient();
  ASSERT_TRUE(client);
  // 0x011170 is 70000 characters. Its length has three different bytes other than zero, so a wrong
  // byte order or a field cut to 16 bits is noticed.
  const std::string big(0x011170, 'x');
  // Both payloads of one list carry the list's time, but each gets a frame of its own.
  server->enqueue({R"({"a":1})", big}, 0x0102030405060708);
  server->enqueue({"[]"}, -2);

  auto first = client->dataFrame();
  ASSERT_TRUE(first);
  // The payload has 7 characters, hence the last byte. The explicit length is needed because of
  // the zero bytes inside.
  EXPECT_EQ(first->header, std::string("\x1C\xE1\xCE\xBB\x01\x02\x03\x04\x05\x06\x07\x08\0\0\0\x07", 16));
  EXPECT_EQ(first->payload, R"({"a":1})");
  auto second = client->dataFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.substr(4), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\0\x01\x11\x70", 12));
  EXPECT_EQ(second->payload, big);
  auto third = client->dataFrame();
  ASSERT_TRUE(third);
  // -2 in two's complement is FF in seven bytes and then FE, so a negative time must survive the
  // trip unchanged.
  EXPECT_EQ(third->header.substr(4), std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\0\0\0\x02", 12));
  EXPECT_EQ(third->timestamp, -2);
}

TEST_F(SocketServerTest, TheSocketFileIsForGroupSdkWithMode0760AndReplacesStaleFiles) {
  // Binding to a path that exists fails, so the server has to remove the stale file first. The
  // link is dangling, so a check that follows links would find nothing there although the name is
  // taken.
  root.writeFile(SelectedMetadataSocketServer::socketPath(1), "stale");
  fs::create_symlink("/nowhere", root.at(SelectedMetadataSocketServer::kLinkPath));
  SelectedMetadataSocketServer server(1, hooks);
  ASSERT_TRUE(listening.wait());

  struct stat info {};
  ASSERT_EQ(::stat(socketFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask includes the set-id and sticky bits, which must be clear. Connecting to a Unix socket
  // needs write permission, which 0760 gives to the owner and the group but not to others.
  EXPECT_EQ(info.st_mode & 07777, 0760u);
  EXPECT_EQ(info.st_gid, kSdkGid);
  const fs::path link = root.at(SelectedMetadataSocketServer::kLinkPath);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), socketFile());
  // Connecting through the link shows that it leads to the socket that is being served.
  Client client(link.string());
  EXPECT_EQ(client.read(16), kEmptyFrame);
}

TEST_F(SocketServerTest, OnlyChannelOneGetsTheLink) {
  SelectedMetadataSocketServer server(2, hooks);
  ASSERT_TRUE(listening.wait());
  // symlink_status looks at the entry itself, so on the next line even a dangling link would count
  // as present.
  EXPECT_TRUE(fs::exists(fs::symlink_status(socketFile(2))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.at(SelectedMetadataSocketServer::kLinkPath))));
  Client client(socketFile(2));
  EXPECT_EQ(client.read(16), kEmptyFrame);
  // Waits on channel 2, since the start request must carry the server's own channel.
  ASSERT_TRUE(posted.waitFor(1, 0, 2));
}

TEST_F(SocketServerTest, ListenerFailuresEndTheAcceptThreadWithAStop) {
  struct Case {
    const char* name;
    bool directory;
    std::string deviceRoot;  // empty: the test's
    std::string line;        // after "Error while accepting clients: "
  };
  // The path field of a Unix address has 108 bytes including the closing zero, and the 80 extra
  // characters push the socket path beyond that.
  const std::string longRoot = (root.path() / std::string(80, 'd')).string();
  const std::string longPath = longRoot + SelectedMetadataSocketServer::socketPath(1);
  const std::vector<Case> cases = {
      {"missing directory", false, "", "Error binding socket: No such file or directory"},
      {"path over 107 characters", true, longRoot, "Server socket path too long: " + longPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Posted seen;
    // Must be set before devicePath and the server are used below, as both cases depend on the
    // root it names.
    ovk::testing::ScopedEnv env("DEVICE_ROOT", c.deviceRoot.empty() ? root.path().c_str() : c.deviceRoot.c_str());
    // Removes the directory made in SetUp, which is what makes the first case fail.
    fs::remove_all(root.at("/run"));
    if (c.directory) fs::create_directories(ovk::devicePath("/run/trackmerge"));
    log.clear();
    // Each case posts to a counter of its own, so the stop of the case before is not counted
    // again. It is declared ahead of the server and therefore outlives it.
    SocketServerHooks mine = hooks;
    mine.post = [&seen](std::shared_ptr<Message> message) { seen.add(message); };
    SelectedMetadataSocketServer server(1, mine);
    // Awaiting the stop also orders the log check: the error line has to be written before the
    // stop is posted.
    ASSERT_TRUE(seen.waitFor(0, 1));
    EXPECT_EQ(log.count(LOG_ERR, "Error while accepting clients: " + c.line + "\n"), 1);
    EXPECT_EQ(seen.starts(), 0);
    EXPECT_FALSE(listening.isSet());
  }
}

TEST_F(SocketServerTest, WithoutGroupSdkTheServerNeverListens) {
  groups.setExtraGroups({});
  { SelectedMetadataSocketServer server(1, hooks); }
  // The text ends in "Success" because a name that is not found is no error for the group lookup,
  // which leaves errno at 0.
  EXPECT_EQ(log.count(LOG_ERR, "Error getting group from name: Success\n"), 1);
  EXPECT_FALSE(listening.isSet());
  // Unlike the listener failures above, this one posts no stop either.
  EXPECT_EQ(posted.starts() + posted.stops(), 0);
  Client client(socketFile());
  // Refused, not "no such file": the socket file was bound and is still there, but nothing listens
  // on it.
  EXPECT_EQ(client.connectError(), ECONNREFUSED);
}

// The sender is held after taking the first list, as if stuck on a client
// that does not read; four more lists arrive.
TEST_F(SocketServerTest, AFullQueueDropsTheClientAndAFreshClientIsServed) {
  auto server = listeningServer();
  ASSERT_TRUE(server);
  auto stuck = greetedClient();
  ASSERT_TRUE(stuck);

  gate.setOpen(false);
  server->enqueue({"a0"}, 1);
  // List a0 must have left the queue before more arrive, or it would take one of the three places
  // and a3 would be refused too.
  ASSERT_TRUE(gate.waitPopped(1));
  // The sender holds list a0: three fit the queue, the fourth is refused,
  // and enqueue returns every time although nothing is taken out.
  auto more = std::async(std::launch::async, [&server] {
    for (int i = 1; i <= 4; ++i) server->enqueue({"a" + std::to_string(i)}, 1);
  });
  // Checks that enqueue does not block. One refusal is expected, for a4, while a1 to a3 stay
  // queued.
  ASSERT_EQ(more.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(log.count(LOG_WARNING, "Failed to enqueue messages, closing client socket.\n"), 1);
  gate.setOpen(true);
  EXPECT_TRUE(stuck->seesClose());
  ASSERT_TRUE(posted.waitFor(1, 1));

  // Refused again while no client is held; the next client must not pay.
  ASSERT_TRUE(gate.waitPopped(4));
  // Four pops are a0 to a3, so the queue is empty and the sender is past the gate. Closing it now
  // catches b0 and not a leftover.
  gate.setOpen(false);
  server->enqueue({"b0"}, 2);
  // The count goes on from the first round, so the fifth pop is b0.
  ASSERT_TRUE(gate.waitPopped(5));
  for (int i = 1; i <= 4; ++i) server->enqueue({"b" + std::to_string(i)}, 2);
  EXPECT_EQ(log.count(LOG_WARNING, "Failed to enqueue messages, closing client socket.\n"), 2);
  // The client is greeted while the sender is still held, so the greeting does not depend on the
  // sender. The count is 2 because the replaced client's start is included.
  auto fresh = greetedClient(2);
  ASSERT_TRUE(fresh);
  gate.setOpen(true);
  // The sender looks at the client after taking b0: all four are sent.
  for (const char* expected : {"b0", "b1", "b2", "b3"}) {
    // b4 is absent from the expected names, since it was the list refused by the full queue.
    auto frame = fresh->dataFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, expected);
    EXPECT_EQ(frame->timestamp, 2);
  }
  // The second refusal found no client to drop, so it adds a warning but no stop.
  EXPECT_EQ(posted.stops(), 1);
}

kse::ConsolidatedTrack track(const std::string& id) {
  kse::ConsolidatedTrack t;
  t.id = id;
  t.start_time = "2026-12-14T10:00:00.000000Z";
  return t;
}

// Also checks the version in passing. Malformed JSON makes parse throw, which fails the calling
// test.
std::vector<std::string> idsOf(const std::string& batch) {
  const auto json = nlohmann::json::parse(batch);
  EXPECT_EQ(json.at("version"), "1.0.0-beta1");
  std::vector<std::string> ids;
  for (const auto& t : json.at("tracks")) ids.push_back(t.at("id"));
  return ids;
}

TEST_F(SocketServerTest, TheOutputSendsActiveThenCompletedTracksOfItsChannels) {
  // Channel 1 is named twice on purpose: the duplicate must not give a second server for the same
  // socket path.
  SelectedMetadataSocketOutputAdapter output({1, 1}, hooks);
  EXPECT_EQ(output.serverChannels(), std::vector<int>{1});
  EXPECT_EQ(output.dependencies(), std::vector<ReceiverType>{typeid(SelectedMetadataAdapter)});
  ASSERT_TRUE(listening.wait());
  auto client = greetedClient();
  ASSERT_TRUE(client);

  // Neither this message, for a channel without a server, nor the tick may reach the client. The
  // first data frame read below must therefore have the time 1500000000, not 5.
  output.receive(std::make_shared<TracksMessage>(ConsolidatedTracks{{track("other")}, {}}, 5, 2));
  output.receive(std::make_shared<TickMessage>());
  output.receive(std::make_shared<TracksMessage>(
      ConsolidatedTracks{{track("active-1"), track("active-2")}, {track("completed-1")}}, 1500000000, 1));
  // Without tracks a frame is still sent, holding one batch with an empty list.
  output.receive(std::make_shared<TracksMessage>(ConsolidatedTracks{}, 1600000000, 1));

  auto tracks = client->dataFrame();
  ASSERT_TRUE(tracks);
  EXPECT_EQ(tracks->timestamp, 1500000000);
  // The three tracks are far below the batch limit, so they arrive in a single frame, active ones
  // first.
  EXPECT_EQ(idsOf(tracks->payload), (std::vector<std::string>{"active-1", "active-2", "completed-1"}));
  auto empty = client->dataFrame();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->timestamp, 1600000000);
  EXPECT_EQ(empty->payload, R"({"version":"1.0.0-beta1","tracks":[]})");
}

}  // namespace

}  // namespace trackmerge
