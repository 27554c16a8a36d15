/*
 * Turns signals into callbacks on a GLib main loop through one process-wide signalfd. Attaching
 * creates the descriptor with an empty signal set and a source that watches it; registering then
 * blocks a signal and widens the set, and dispatch passes what arrives to the handler.
 */
#include "platform/sigwatch/sigwatch.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex mutex;  // guards everything below
int descriptor = -1;
sigset_t registered;
GSource* source = nullptr;
SignalSourceHandler handler = nullptr;
gpointer handlerData = nullptr;

gboolean dispatch(gint fd, GIOCondition, gpointer) {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so the loop drains the pending signals and ends when no full
  // record is left.
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    SignalSourceHandler call = nullptr;
    gpointer data = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      call = handler;
      data = handlerData;
    }
    // Called outside the lock, so that a handler may itself register or detach; the mutex is not
    // recursive.
    if (call != nullptr) call(static_cast<int>(info.ssi_signo), data);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

gboolean signal_source_attach(GMainLoop* loop, SignalSourceHandler on_signal, gpointer user_data) {
  std::lock_guard<std::mutex> lock(mutex);
  if (loop == nullptr || on_signal == nullptr || source != nullptr) return FALSE;
  sigemptyset(&registered);
  descriptor = signalfd(-1, &registered, SFD_NONBLOCK | SFD_CLOEXEC);
  if (descriptor < 0) return FALSE;
  source = g_unix_fd_source_new(descriptor, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(dispatch), nullptr, nullptr);
  g_source_attach(source, g_main_loop_get_context(loop));
  handler = on_signal;
  handlerData = user_data;
  return TRUE;
}

gboolean signal_source_register(int signal_number) {
  std::lock_guard<std::mutex> lock(mutex);
  if (source == nullptr) return FALSE;
  sigset_t one;
  sigemptyset(&one);
  // Without blocking, the signal's normal disposition would run instead of the signal staying
  // pending for the descriptor.
  if (sigaddset(&one, signal_number) != 0 || pthread_sigmask(SIG_BLOCK, &one, nullptr) != 0) return FALSE;
  sigaddset(&registered, signal_number);
  // Given an existing descriptor, signalfd replaces its whole set, hence the accumulated one is
  // passed.
  return signalfd(descriptor, &registered, SFD_NONBLOCK | SFD_CLOEXEC) >= 0;
}

void signal_source_detach(void) {
  std::lock_guard<std::mutex> lock(mutex);
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
  close(descriptor);
  descriptor = -1;
  handler = nullptr;
  handlerData = nullptr;
}
