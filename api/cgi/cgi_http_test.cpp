// The dispatcher behind the real loopback HTTP server, with a GLib main
// loop thread as scenewatch runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/cgi/CGI_Handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovhttp/ovhttp_control.h"
#include "platform/ovhttp/testing/HttpClient.h"

namespace {

using namespace scw;

using ovhttp::testing::HttpReply;

const std::set<std::string> versions = {"1.0", "1.6"};

class Signal {
 public:
  void raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void await() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

std::atomic<int> handled{0};

class CountingHandler : public CGI_MethodHandler {
 public:
  CountingHandler() : CGI_MethodHandler("count", versions) {}
  std::string handle(const std::string& request) override {
    ++handled;
    return dataReply(parseRequest(request), "{\"n\": 1}");
  }
};

class BlockingHandler : public CGI_MethodHandler {
 public:
  BlockingHandler(Signal& entered, Signal& release, std::atomic<bool>& destroyed)
      : CGI_MethodHandler("block", versions), entered_(entered), release_(release), destroyed_(destroyed) {}
  ~BlockingHandler() override { destroyed_ = true; }
  std::string handle(const std::string& request) override {
    entered_.raise();
    release_.await();
    return dataReply(parseRequest(request), "{\"alive\": true}");
  }

 private:
  Signal& entered_;
  Signal& release_;
  std::atomic<bool>& destroyed_;
};

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The GLib main loop on the default context, on its own thread.
class CgiOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ovhttp::hasServerForTest()) GTEST_SKIP() << "no HTTP server in this build";
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  void TearDown() override {
    if (loop_ == nullptr) return;
    CGI_Handler::stop();
    GSource* quit = g_idle_source_new();
    g_source_set_priority(quit, G_PRIORITY_HIGH);
    g_source_set_callback(quit, quitLoop, loop_, nullptr);
    g_source_attach(quit, nullptr);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
  }

  ovk::testing::TempDeviceRoot root_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

TEST_F(CgiOverHttp, AnswersPostOnItsPathOnlyAndListensOnLoopbackOnly) {
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CountingHandler>());
  ASSERT_TRUE(CGI_Handler::start(versions));
  const std::string url = ovhttp::urlForTest();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(root_.readFile("/sim/http.url"), url + "\n");
  ASSERT_FALSE(ovhttp::listeningAddressesForTest().empty());
  for (const std::string& address : ovhttp::listeningAddressesForTest()) {
    EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  }

  handled = 0;
  const HttpReply reply = ovhttp::testing::post(url, R"({"apiVersion": "1.0", "context": "c", "method": "count"})");
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, R"({"apiVersion": "1.6", "context": "c", "method": "count", "data": {"n": 1}})");
  EXPECT_EQ(handled, 1);

  // Refused by the server itself: the callback is not called.
  const std::string countRequest = R"({"apiVersion": "1.0", "context": "c", "method": "count"})";
  EXPECT_EQ(ovhttp::testing::request(url, "GET", "").status, 405);
  EXPECT_EQ(ovhttp::testing::request(url, "PUT", countRequest).status, 405);
  EXPECT_EQ(ovhttp::testing::post(ovhttp::testing::withPath(url, "/other"), countRequest).status, 404);
  EXPECT_EQ(handled, 1);

  // No handler for the method: the callback writes nothing.
  EXPECT_EQ(ovhttp::testing::post(url, R"({"method": "nothing here"})").status, 500);
}

TEST_F(CgiOverHttp, ListensOnThePortTheDeviceNames) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ::close(probe);
  root_.writeFile("/sim/http.port", std::to_string(port) + "\n");
  ASSERT_TRUE(CGI_Handler::start(versions));
  EXPECT_EQ(ovhttp::urlForTest(), "http://127.0.0.1:" + std::to_string(port) + ovhttp::requestPath);
}

TEST_F(CgiOverHttp, StopDuringARequestKeepsItsHandlerUntilTheReplyIsSent) {
  Signal entered, release;
  std::atomic<bool> destroyed{false};
  CGI_Handler::insertMethodHandlerFront(std::make_shared<BlockingHandler>(entered, release, destroyed));
  ASSERT_TRUE(CGI_Handler::start(versions));
  const std::string url = ovhttp::urlForTest();
  HttpReply reply;
  std::thread client([&] { reply = ovhttp::testing::post(url, R"({"apiVersion": "1.0", "context": "c", "method": "block"})"); });
  entered.await();
  CGI_Handler::stop();
  EXPECT_FALSE(destroyed);
  release.raise();
  client.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"apiVersion": "1.6", "context": "c", "method": "block", "data": {"alive": true}})");
}

// A whole request that asks for its connection to close.
std::string wholeRequest(const std::string& body) {
  return "POST " + std::string(ovhttp::requestPath) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection to the endpoint's port, made at once, over which the test
// sends what it likes when it likes.
class RawConnection {
 public:
  // Connects at once unless told to wait for connect().
  explicit RawConnection(const std::string& url, bool now = true) {
    const std::size_t colon = url.find(':', url.find("//") + 2);
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (now) connect();
  }
  void connect() {
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What came until `until` was among it, the server closed, or 20 s passed.
  std::string receive(const std::string& until = {}) {
    const timeval guard{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string got;
    char buffer[4096];
    while (until.empty() || got.find(until) == std::string::npos) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the server ended the connection (within 20 s).
  bool closedByServer() {
    receive();
    return closed_;
  }
  // Whether the last receive ended with the server closing.
  bool closed() const { return closed_; }
  // Whether the server has left the connection open so far.
  bool openNow() {
    char byte;
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Sends the request and reads until the server closes; what came back.
  std::string exchange(const std::string& body) {
    if (!send(wholeRequest(body))) return {};
    return receive();
  }

 private:
  sockaddr_in address_{};
  int fd_ = -1;
  bool closed_ = false;
};

// Descriptors this process holds; with none left to look, every one.
int openDescriptors() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return INT_MAX;
  return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

// Waits (20 s at most, in real time: a test's manual clock stands still)
// until the process holds `wanted` descriptors; the count last seen.
int awaitDescriptors(int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int count = openDescriptors();
  while (count != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = openDescriptors();
  }
  return count;
}

const std::string countBody = R"({"apiVersion": "1.0", "context": "c", "method": "count"})";
const std::string blockBody = R"({"apiVersion": "1.0", "context": "c", "method": "block"})";
const std::string countReply = R"({"apiVersion": "1.6", "context": "c", "method": "count", "data": {"n": 1}})";

// However its clients end their connections, the endpoint ends its side as
// well and holds no more descriptors than before they came.
TEST_F(CgiOverHttp, EndsEveryConnectionItsClientEnds) {
  using ovhttp::testing::Closing;
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CountingHandler>());
  ASSERT_TRUE(CGI_Handler::start(versions));
  const std::string url = ovhttp::urlForTest();
  ASSERT_EQ(ovhttp::testing::post(url, countBody).status, 200);
  const int before = openDescriptors();
  struct Case {
    const char* how;
    std::function<void()> client;
  };
  auto closing = [&](Closing how) {
    return [&url, how] {
      const HttpReply reply = ovhttp::testing::request(url, "POST", countBody, 20000, {}, how);
      if (how != Closing::beforeReply) {
        EXPECT_EQ(reply.body, countReply) << "errno " << reply.error;
      }
    };
  };
  const Case cases[] = {
      {"closes once the reply is in, without asking, as curl does", closing(Closing::unasked)},
      {"closes right after its request, without asking", closing(Closing::beforeReply)},
      {"asks for the connection to close", closing(Closing::asked)},
      {"connects and closes without a request", [&url] { EXPECT_TRUE(RawConnection(url).connected()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (int i = 0; i < 20; ++i) c.client();
    EXPECT_EQ(awaitDescriptors(before), before);
  }
}

// A request's headers, with half its body after them once the server says
// go on: a request under way.
void startHalfRequest(RawConnection& connection) {
  ASSERT_TRUE(connection.send("POST " + std::string(ovhttp::requestPath) +
                              " HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
                              std::to_string(countBody.size()) + "\r\n\r\n" + countBody.substr(0, countBody.size() / 2)));
  ASSERT_NE(connection.receive("\r\n\r\n").find(" 100 "), std::string::npos);
}

bool finishHalfRequest(RawConnection& connection) {
  return connection.send(countBody.substr(countBody.size() / 2));
}

// The endpoint holds a bounded number of connections. One more takes the
// place of the connection that waited longest without a request; when
// every connection has one under way, it waits until one ends, and a
// request whose body does not come is answered 408 once its time is up.
TEST_F(CgiOverHttp, HoldsAtMostItsConnectionsClosesIdleOnesFirstAndTimesOutStalledBodies) {
  ovk::clock::ManualClockForTest clock;  // no body is late until the test says so
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CountingHandler>());
  ASSERT_TRUE(CGI_Handler::start(versions));
  const std::string url = ovhttp::urlForTest();
  const int before = openDescriptors();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < ovhttp::maxConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>(url));
    ASSERT_TRUE(held.back()->connected());
  }
  const int taken = before + 2 * ovhttp::maxConnections;
  ASSERT_EQ(awaitDescriptors(taken), taken) << "every connection taken by the endpoint";
  clock.advance(ovhttp::idleGrace);
  EXPECT_EQ(ovhttp::testing::post(url, countBody).body, countReply);
  EXPECT_TRUE(held[0]->closedByServer()) << "the idlest connection makes room";
  EXPECT_TRUE(held[1]->openNow());

  held[0] = std::make_unique<RawConnection>(url);
  for (const auto& connection : held) startHalfRequest(*connection);
  RawConnection beyond(url);
  ASSERT_TRUE(beyond.send(wholeRequest(countBody)));
  ASSERT_TRUE(finishHalfRequest(*held[0]));
  std::string reply = held[0]->receive();
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << reply;
  reply = beyond.receive();
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << "one too many waits for the one that ends: " << reply;

  held[0] = std::make_unique<RawConnection>(url);
  startHalfRequest(*held[0]);
  RawConnection next(url);
  ASSERT_TRUE(next.send(wholeRequest(countBody)));
  clock.advance(ovhttp::bodyTimeout);
  reply = next.receive();
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << "bodies that stall give way: " << reply;
  for (const auto& connection : held) {
    reply = connection->receive();
    ASSERT_EQ(reply.substr(0, 13), "HTTP/1.1 408 ") << reply;
    EXPECT_TRUE(connection->closed());
  }
  EXPECT_EQ(ovhttp::testing::post(url, countBody).body, countReply);
}

// Returns once the GLib thread has nothing more pressing than an idle
// callback: the endpoint has taken every waiting client it will take.
void awaitIdleThread() {
  Signal ran;
  g_idle_add([](gpointer signal) { static_cast<Signal*>(signal)->raise(); return G_SOURCE_REMOVE; }, &ran);
  ran.await();
}

// Short of descriptors, the endpoint leaves the program a reserve of them:
// it gives up idle connections for it and takes no client that would eat
// into it. A client it cannot take waits while it holds connections, and
// is answered once descriptors are back; the request under way goes on.
TEST_F(CgiOverHttp, LeavesTheProgramAReserveOfDescriptors) {
  ovk::clock::ManualClockForTest clock;  // the request under way never times out here
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CountingHandler>());
  ASSERT_TRUE(CGI_Handler::start(versions));
  const std::string url = ovhttp::urlForTest();
  // Once with descriptors to spare: the sanitizers check a call the first
  // time they meet it, with descriptors of their own.
  ASSERT_EQ(ovhttp::testing::post(url, countBody).body, countReply);
  const int before = openDescriptors();
  RawConnection idle(url);
  ASSERT_EQ(awaitDescriptors(before + 2), before + 2) << "taken by the endpoint";
  RawConnection busy(url);
  startHalfRequest(busy);
  clock.advance(ovhttp::idleGrace);
  // The clients' sockets are made first: only the endpoint's side of each
  // connection counts against the limit below.
  RawConnection waiting(url, false);
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < ovhttp::descriptorReserve + 8; ++i) crowd.push_back(std::make_unique<RawConnection>(url, false));
  // Checked once descriptors are back: a failing check prints with them.
  bool exhausted = false, idleGaveWay = false, waitingSent = false, written = false;
  int limit = 0, held = 0;
  std::string waited;
  {
    ovk::testing::NoDescriptorLeft none;
    exhausted = none.exhausted();
    waiting.connect();
    waitingSent = waiting.send(wholeRequest(countBody));
    idleGaveWay = idle.closedByServer();
    // Then four more than the reserve free, and more clients than that.
    rlimit raised{};
    getrlimit(RLIMIT_NOFILE, &raised);
    raised.rlim_cur += ovhttp::descriptorReserve + 4;
    setrlimit(RLIMIT_NOFILE, &raised);
    limit = static_cast<int>(raised.rlim_cur);
    waited = waiting.receive();
    for (const auto& client : crowd) client->connect();
    awaitIdleThread();
    held = openDescriptors();
    // A few files at once, as a configuration and counts being saved.
    const std::string text = "the program's own write";
    std::vector<int> files;
    for (int i = 0; i < 4; ++i) {
      const std::string path = (root_.path() / ("written" + std::to_string(i))).string();
      files.push_back(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    written = std::all_of(files.begin(), files.end(), [&](int fd) {
      return fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    });
    for (int fd : files) {
      if (fd >= 0) close(fd);
    }
  }
  ASSERT_TRUE(exhausted);
  EXPECT_TRUE(idleGaveWay) << "the idle connection gives its place";
  EXPECT_TRUE(waitingSent);
  EXPECT_EQ(waited.substr(0, 13), "HTTP/1.1 200 ") << "the client that waited, once descriptors are free: " << waited;
  EXPECT_GE(held, limit - ovhttp::descriptorReserve) << "the endpoint took clients while more were free";
  EXPECT_TRUE(written) << "a write of the program while clients hold every other descriptor";
  ASSERT_TRUE(busy.openNow());
  ASSERT_TRUE(finishHalfRequest(busy));
  const std::string reply = busy.receive();
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << reply;
  EXPECT_EQ(ovhttp::testing::post(url, countBody).body, countReply);
}

// Clients on threads of their own, each counted once its request is sent.
class Clients {
 public:
  Clients(const std::string& url, const std::string& body, int count) : replies_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, url, body, i] {
        replies_[i] = ovhttp::testing::request(url, "POST", body, 60000, [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          ++sent_;
          changed_.notify_all();
        });
      });
    }
  }
  ~Clients() { join(); }
  // True once every request is sent; false after the guard.
  bool allSent() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return sent_ == replies_.size(); });
  }
  int sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(sent_);
  }
  const std::vector<HttpReply>& replies() {
    join();
    return replies_;
  }

 private:
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sent_ = 0;  // guarded by mutex_
  std::vector<HttpReply> replies_;
  std::vector<std::thread> threads_;
};

// A "block" request holds the GLib thread from `holdTheThread` on, until
// `release_` is raised; "count" is served behind it.
class CgiOverHttpHeld : public CgiOverHttp {
 protected:
  // The endpoint's URL, or "" where it did not start.
  std::string holdTheThread() {
    CGI_Handler::insertMethodHandlerFront(std::make_shared<CountingHandler>());
    CGI_Handler::insertMethodHandlerFront(std::make_shared<BlockingHandler>(entered_, release_, destroyed_));
    if (!CGI_Handler::start(versions)) return {};
    const std::string url = ovhttp::urlForTest();
    holder_.emplace(url, blockBody, 1);
    entered_.await();
    return url;
  }
  // A failed check must not leave the thread held.
  void TearDown() override {
    release_.raise();
    CgiOverHttp::TearDown();
  }
  const HttpReply& heldReply() { return holder_->replies()[0]; }

  Signal entered_, release_;
  std::atomic<bool> destroyed_{false};
  std::optional<Clients> holder_;
};

// Clients that connect while a request holds the GLib thread wait in the
// listening queue, as at a camera's web server, and are all answered once
// it goes on; none is turned away.
TEST_F(CgiOverHttpHeld, ClientsThatConnectWhileARequestHoldsTheThreadAreAllAnswered) {
  const std::string url = holdTheThread();
  ASSERT_FALSE(url.empty());
  handled = 0;
  const int kClients = 20;
  Clients waiting(url, countBody, kClients);
  const bool allSent = waiting.allSent();
  const int sent = waiting.sent();
  release_.raise();
  EXPECT_TRUE(allSent) << sent << " of " << kClients << " clients could send while the thread was held";
  for (const HttpReply& reply : waiting.replies()) {
    EXPECT_EQ(reply.status, 200) << "errno " << reply.error;
    EXPECT_EQ(reply.body, R"({"apiVersion": "1.6", "context": "c", "method": "count", "data": {"n": 1}})");
  }
  EXPECT_EQ(handled, kClients);
  EXPECT_EQ(heldReply().status, 200);
}

// A stop while a request holds the GLib thread and others wait behind it:
// the held one is answered, the others get "503" from the endpoint, none
// sees its connection reset.
TEST_F(CgiOverHttpHeld, AStopAnswersTheRequestsQueuedBehindAHeldOne) {
  const std::string url = holdTheThread();
  ASSERT_FALSE(url.empty());
  Clients queued(url, countBody, 5);
  ASSERT_TRUE(queued.allSent());
  CGI_Handler::stop();
  release_.raise();
  EXPECT_EQ(heldReply().body, R"({"apiVersion": "1.6", "context": "c", "method": "block", "data": {"alive": true}})");
  for (const HttpReply& reply : queued.replies()) {
    EXPECT_TRUE(reply.received) << "errno " << reply.error;
    EXPECT_EQ(reply.status, 503);
  }
}

// A stop while a client has connected but not yet sent its request: the
// endpoint took the connection and answers the request when it comes
// (within its second), rather than close it under the client.
TEST_F(CgiOverHttpHeld, AStopAnswersAConnectionWhoseRequestComesAfterItWasTaken) {
  const std::string url = holdTheThread();
  ASSERT_FALSE(url.empty());
  RawConnection late(url);
  ASSERT_TRUE(late.connected());
  CGI_Handler::stop();
  release_.raise();
  EXPECT_EQ(heldReply().status, 200);
  const std::string reply = late.exchange(countBody);
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 503 ") << reply;
}

TEST_F(CgiOverHttp, StopEndsWhileARequestWaitsBeforeTheHandlerSearch) {
  Signal parked, release;
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CountingHandler>());
  CGI_Handler::setBeforeDispatchHookForTest([&] {
    parked.raise();
    release.await();
  });
  ASSERT_TRUE(CGI_Handler::start(versions));
  const std::string url = ovhttp::urlForTest();
  HttpReply reply;
  std::thread client([&] { reply = ovhttp::testing::post(url, R"({"apiVersion": "1.0", "method": "count"})"); });
  parked.await();
  CGI_Handler::stop();
  release.raise();
  client.join();
  CGI_Handler::setBeforeDispatchHookForTest(nullptr);
  // Stopped before its handler was chosen: not begun, so 503, not a reply-less 500.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "");
}

}  // namespace
