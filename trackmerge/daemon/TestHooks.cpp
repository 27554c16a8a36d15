/*
 * Lets a test steer and watch the process through environment variables: fail or pause before a
 * chosen start-up step, fail a chosen receiver's start, keep a journal and create a ready file. A
 * hook whose variable is unset does nothing, and without SW_TEST_HOOKS the functions are empty.
 */
#include "trackmerge/daemon/TestHooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace trackmerge {

namespace testhooks {

#ifdef SW_TEST_HOOKS

namespace {

std::mutex journalMutex;

bool named(const char* variable, const std::string& value) {
  const char* set = std::getenv(variable);
  return set != nullptr && value == set;
}

}  // namespace

void beforeStep(const char* step) {
  if (named("TRACKMERGE_FAIL_AT", step)) throw std::runtime_error(std::string("injected failure before step ") + step);
  const char* fifo = std::getenv("TRACKMERGE_HOLD_FIFO");
  if (fifo != nullptr && named("TRACKMERGE_HOLD_AT", step)) {
    // Journaled before blocking, so a test can wait for this line and then open the pipe.
    journal(std::string("hold ") + step);
    // Opening a named pipe for reading blocks until the test opens it for writing.
    int fd;
    while ((fd = open(fifo, O_RDONLY)) < 0 && errno == EINTR) {
    }
    if (fd >= 0) close(fd);
  }
}

void journal(const std::string& line) {
  const char* path = std::getenv("TRACKMERGE_JOURNAL");
  if (path == nullptr) return;
  // Receivers may write from several threads. Opening and closing per line leaves earlier lines in
  // the file if the process dies.
  std::lock_guard<std::mutex> lock(journalMutex);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

void ready() {
  const char* path = std::getenv("TRACKMERGE_READY_FILE");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) std::fclose(file);
}

void onStart(const std::string& receiverName) {
  if (named("TRACKMERGE_THROW_ON_START", receiverName)) {
    throw std::runtime_error("injected failure in " + receiverName);
  }
}

#else

void beforeStep(const char*) {}
void journal(const std::string&) {}
void ready() {}
void onStart(const std::string&) {}

#endif

}  // namespace testhooks

}  // namespace trackmerge
