// stop while a request runs or waits for the handler search, from plain
// threads through the endpoint's test control.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/cgi/CGI_Handler.h"
#include "platform/ovhttp/ovhttp_control.h"

namespace {

using namespace scw;

const std::set<std::string> versions = {"1.0", "1.6"};

// A one-shot flag to hand over between threads.
class Signal {
 public:
  void raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void await() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate lets a raise that came before the wait count as well, so the two threads may
    // arrive in either order.
    changed_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

class BlockingHandler : public CGI_MethodHandler {
 public:
  // Keeps references to the test's locals, which must outlive the handler because its destructor
  // still writes to destroyed.
  BlockingHandler(Signal& entered, Signal& release, bool& destroyed)
      : CGI_MethodHandler("block", versions), entered_(entered), release_(release), destroyed_(destroyed) {}
  ~BlockingHandler() override { destroyed_ = true; }
  std::string handle(const std::string& request) override {
    // Tells the test that dispatch has chosen this handler; the reply is then built only after
    // release, when stop has already run.
    entered_.raise();
    release_.await();
    return dataReply(parseRequest(request), "{\"alive\": true}");
  }

 private:
  Signal& entered_;
  Signal& release_;
  bool& destroyed_;
};

// Runs what is pending on the default context without blocking, so that the endpoint's disposal
// does not carry over into the next test.
void drainDefaultContext() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

TEST(CgiStop, KeepsARunningHandlerAliveUntilItsReply) {
  Signal entered, release;
  bool destroyed = false;
  CGI_Handler::insertMethodHandlerFront(std::make_shared<BlockingHandler>(entered, release, destroyed));
  ASSERT_TRUE(CGI_Handler::start(versions));
  std::optional<std::string> reply;
  std::thread client([&] { reply = ovhttp::postForTest(R"({"apiVersion":"1.0","context":"c","method":"block"})"); });
  entered.await();
  CGI_Handler::stop();
  // stop has emptied the handler list, so only the pointer that onRequest copied keeps the blocked
  // handler alive.
  EXPECT_FALSE(destroyed);
  release.raise();
  client.join();
  EXPECT_TRUE(destroyed);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("data": {"alive": true})"), std::string::npos);
  EXPECT_FALSE(ovhttp::postForTest("{}").has_value());
  drainDefaultContext();
}

TEST(CgiStop, EndsWhileARequestWaitsBeforeTheHandlerSearch) {
  Signal parked, release;
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
  // onRequest calls the hook with the lock released; otherwise stop would block on the lock while
  // the request is parked here.
  CGI_Handler::setBeforeDispatchHookForTest([&] {
    parked.raise();
    release.await();
  });
  ASSERT_TRUE(CGI_Handler::start(versions));
  std::optional<std::string> reply;
  std::thread client([&] { reply = ovhttp::postForTest(R"({"apiVersion":"1.0","method":"x"})"); });
  parked.await();
  CGI_Handler::stop();  // must not wait for the parked request
  release.raise();
  client.join();
  // The hook captures this test's locals by reference and stop does not clear it, so it has to go
  // before they do.
  CGI_Handler::setBeforeDispatchHookForTest(nullptr);
  // Stopped before its handler was chosen: not begun, and answered so.
  ASSERT_TRUE(reply.has_value());
  // The handler list is empty by now too; the 503 comes because onRequest tests the stopped flag
  // before it tests for a missing handler, which would write nothing.
  EXPECT_EQ(*reply, "Status: 503 Service Unavailable\r\n\r\n");
  drainDefaultContext();
}

}  // namespace
