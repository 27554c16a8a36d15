/*
 * Runs the link daemon: it gives up root, detaches unless told not to, installs signal handling
 * and starts one monitor thread per channel, then waits in a GLib main loop. The Daemon object
 * ties these together, as the threads use its records and the signal handler receives its address.
 * A terminating signal writes to the shared eventfd, which wakes the monitors; once they are
 * joined, their producers are freed and the loop is quit. A failed start-up step ends the run with
 * status 1.
 */
#include "linktools/Linkmond.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "linktools/LinkEvents.h"
#include "linktools/LinkStatus.h"
#include "linktools/Monitor.h"
#include "ovk/sys/Log.h"
#include "platform/sigwatch/sigwatch.h"

// Built with AddressSanitizer, whose leak checker traces the process at exit.
#if defined(__SANITIZE_ADDRESS__)
#define LINKMOND_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINKMOND_LEAK_CHECKED 1
#endif
#endif

namespace linktools {

namespace {

// linkstat looks up the same user name to decide whose status logs it prints, so the two must
// change together.
const char* const userName = "linkmond";
const char* const groupName = "video";

// Lives on the stack of linkmond_run while threads and the signal handler hold pointers into it.
// The threads must be joined before it goes away, because destroying a joinable std::thread
// terminates the process.
struct Daemon {
  GMainLoop* loop = nullptr;
  // Shared by all monitors; -1 means not yet created or already stopped.
  int eventFd = -1;
  LinkChannel records[linkChannels];
  std::thread threads[linkChannels];  // guarded by the main thread: started ones are joinable
};

bool parseOptions(int argc, char** argv, gboolean* noDaemon) {
  GOptionEntry entries[] = {{"no-daemon", 'n', 0, G_OPTION_ARG_NONE, noDaemon, "Do not daemonize", nullptr},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* context = g_option_context_new("");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError* error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  if (!parsed) {
    std::fprintf(stderr, "%s\nTry -? or --help for more information.\n", error->message);
    g_error_free(error);
  }
  g_option_context_free(context);
  return parsed;
}

bool dropPrivileges() {
  // getpwnam may return null without setting errno when the user simply doesn't exist, so a stale
  // error must not reach the message.
  errno = 0;
  const passwd* user = getpwnam(userName);
  if (user == nullptr) {
    ovk::log::write(LOG_ERR, "Couldn't get uid for user \"%s\": %s.\n", userName, std::strerror(errno));
    return false;
  }
  // Copied out because the returned record is in static storage that later lookups may overwrite.
  const uid_t uid = user->pw_uid;
  errno = 0;
  const group* videoGroup = getgrnam(groupName);
  if (videoGroup == nullptr) {
    ovk::log::write(LOG_ERR, "Couldn't get gid for group \"%s\": %s.\n", groupName, std::strerror(errno));
    return false;
  }
  const gid_t gid = videoGroup->gr_gid;
  // Groups are changed before the user: after setuid the process no longer has the right to call
  // setgid or initgroups.
  if (setgid(gid) != 0) {
    ovk::log::write(LOG_ERR, "Failed setting gid to %d: %s\n", static_cast<int>(gid), std::strerror(errno));
    return false;
  }
  if (initgroups(userName, gid) != 0) {
    ovk::log::write(LOG_ERR, "Unable to run initgroups() with username: %s, gid: %d: %s\n", userName,
                    static_cast<int>(gid), std::strerror(errno));
    return false;
  }
  if (setuid(uid) != 0) {
    ovk::log::write(LOG_ERR, "Failed setting uid to %d: %s\n", static_cast<int>(uid), std::strerror(errno));
    return false;
  }
#ifdef LINKMOND_LEAK_CHECKED
  // Changing the user made the process untraceable; the leak checker of a
  // sanitized build must still reach it.
  prctl(PR_SET_DUMPABLE, 1);
#endif
  return true;
}

// Stops the monitor threads of the first `started` channels, then frees
// their producers.
void stopChannels(Daemon& daemon, int started) {
  // An eventfd takes writes of exactly eight bytes. The monitors poll the counter without reading
  // it, so this one write stays visible to all of them, including those that start waiting later.
  const std::uint64_t one = 1;
  if (write(daemon.eventFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    ovk::log::write(LOG_ERR, "Write to eventfd failed");
  }
  for (int channel = 0; channel < started; ++channel) {
    if (daemon.threads[channel].joinable()) daemon.threads[channel].join();
  }
  // Runs after the joins because the monitors send through these producers. It covers all
  // channels, not just the started ones: if declaring channel 2 fails, threads 0 and 1 are joined
  // and a producer already created for channel 2 is freed as well.
  for (int channel = 0; channel < linkChannels; ++channel) linkmond_free_events(daemon.records[channel]);
}

void seriallink_signal_handler(int signal_number, gpointer data) {
  static const char* const function = "seriallink_signal_handler";
  auto* daemon = static_cast<Daemon*>(data);
  ovk::log::write(LOG_INFO, "%s: Signal received", function);
  switch (signal_number) {
    case SIGHUP:
      ovk::log::write(LOG_ERR, "%s: SIGHUP", function);
      return;
    case SIGIO:
      ovk::log::write(LOG_ERR, "%s: SIGIO", function);
      return;
    case SIGTERM:
    case SIGINT:
    case SIGQUIT:
      if (daemon->eventFd < 0) return;  // already stopping
      stopChannels(*daemon, linkChannels);
      close(daemon->eventFd);
      daemon->eventFd = -1;
      // Quitting comes last, so when run() continues after the loop the threads are gone and the
      // eventfd is closed.
      g_main_loop_quit(daemon->loop);
      return;
    default:
      return;
  }
}

// Step 6 of start-up: declares each channel's events and starts its monitor.
bool startChannels(Daemon& daemon) {
  for (int channel = 0; channel < linkChannels; ++channel) {
    LinkChannel& record = daemon.records[channel];
    record.channelIndex = channel;
    record.channel = channel;
    record.eventFd = daemon.eventFd;
    // The producer and its declarations must exist before the thread starts, since the first
    // reading already sends events.
    if (!linkmond_declare_events(record)) {
      ovk::log::write(LOG_ERR, "Failed to declare events");
      // The lower channels' threads use their producers: stop them first.
      stopChannels(daemon, channel);
      return false;
    }
    // The captured reference names an element of the daemon's array, so it stays valid after this
    // loop iteration ends.
    daemon.threads[channel] = std::thread([&record] { link_monitor_thread(record); });
    pthread_setname_np(daemon.threads[channel].native_handle(),
                       ("EVENT_THREAD_NAME" + std::to_string(channel)).c_str());
  }
  return true;
}

int run(Daemon& daemon, bool noDaemon) {
  if (!dropPrivileges()) {
    ovk::log::write(LOG_ERR, "Failed setting uid and gid of the process");
    return 1;
  }
  if (noDaemon) {
    // The facade copies to standard error itself when asked to.
    const int copy = ovk::log::copiesToStderr() ? 0 : LOG_PERROR;
    ovk::log::open("linkmond", LOG_PID | LOG_CONS | copy, LOG_LOCAL5);
  } else {
    // Must come before any thread is created, because a fork carries over just the calling thread.
    // The leading :: selects the library function over the parameter of the same name.
    if (::daemon(0, 0) != 0) {
      ovk::log::write(LOG_ERR, "Could not daemonize");
      return 1;
    }
    ovk::log::open("linkmond", LOG_PID, LOG_DAEMON);
    ovk::log::write(LOG_INFO, "SerialLink Daemon for link starting.");
  }

  daemon.loop = g_main_loop_new(nullptr, FALSE);
  if (daemon.loop == nullptr) {
    ovk::log::write(LOG_ERR, "Failed to create main loop");
    return 1;
  }
  signal_source_attach(daemon.loop, seriallink_signal_handler, &daemon);
  for (int signal_number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGIO}) signal_source_register(signal_number);

  daemon.eventFd = eventfd(0, 0);
  if (daemon.eventFd < 0) {
    ovk::log::write(LOG_ERR, "Could not create event file descriptor");
    return 1;
  }
  if (!startChannels(daemon)) {
    // startChannels has already joined the threads it started, so no monitor is still polling the
    // descriptor.
    close(daemon.eventFd);
    daemon.eventFd = -1;
    return 1;
  }
  g_main_loop_run(daemon.loop);
  ovk::log::close();
  return 0;
}

}  // namespace

int linkmond_run(int argc, char** argv) {
  gboolean noDaemon = FALSE;
  if (!parseOptions(argc, argv, &noDaemon)) return 1;
  std::printf("Registering application ...");
  // Flushed now because detaching points stdout at /dev/null, where text still in the buffer would
  // be lost.
  std::fflush(stdout);
  Daemon daemon;
  const int status = run(daemon, noDaemon);
  signal_source_detach();
  // The loop stays null when start-up fails before creating it.
  if (daemon.loop != nullptr) g_main_loop_unref(daemon.loop);
  return status;
}

}  // namespace linktools
