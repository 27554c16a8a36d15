#include "ovk/sys/MainLoop.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ovk {

namespace {

gboolean quitLoopFromInside(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

void GMainLoopThread::start() {
  if (thread_.joinable()) return;
  // The loop exists before the thread, so a stop that comes first still
  // finds a loop to quit. This object owns it: the loop thread may end
  // while stop() still uses it.
  loop_ = g_main_loop_new(nullptr, TRUE);
  GMainLoop* loop = loop_;
  thread_ = std::thread([loop] { g_main_loop_run(loop); });
}

void GMainLoopThread::stop() {
  if (!thread_.joinable()) return;
  // g_main_loop_run marks the loop running when it starts, so a quit issued
  // before it starts would be lost; a source on the loop's context is not.
  // Only the source quits: sources queued above its priority (the HTTP
  // endpoint's disposal) still run first.
  GSource* quit = g_idle_source_new();
  g_source_set_priority(quit, G_PRIORITY_HIGH);
  g_source_set_callback(quit, quitLoopFromInside, loop_, nullptr);
  g_source_attach(quit, nullptr);
  thread_.join();
  // Had the loop ended already, the source would stay on the context.
  g_source_destroy(quit);
  g_source_unref(quit);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

SignalWakeup::~SignalWakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void SignalWakeup::create() {
  if (fd_ < 0) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void SignalWakeup::notify() noexcept {
  if (fd_ < 0) return;
  const int saved = errno;
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
  errno = saved;
}

void SignalWakeup::waitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) {
    pollfd wake{fd_, POLLIN, 0};
    if (poll(&wake, 1, -1) > 0) {
      uint64_t drained;
      ssize_t ignored = ::read(fd_, &drained, sizeof drained);
      (void)ignored;
    }
  }
}

}  // namespace ovk
