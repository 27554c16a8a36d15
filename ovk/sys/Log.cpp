/*
 * Formats each message once and hands the finished text to either the test capture or syslog, then
 * optionally to standard error. The variadic entry point only forwards to vwrite, which does all
 * the work. The capture state belongs to the process and is guarded by one mutex; the
 * CaptureForTest objects merely switch it on and off and read it.
 */
#include "ovk/sys/Log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ovk::log {
namespace {

std::mutex captureMutex;  // guards capturedLines and captureActive
std::vector<Line> capturedLines;
bool captureActive = false;

// Holds at most 63 characters of the name; an empty one leaves the prefix off the stderr copy.
char identity[64] = "";

// The environment is read at the first call and the answer kept, so setting the variable later has
// no effect. Only the exact value "1" counts.
bool stderrWanted() {
  static const bool wanted = [] {
    const char* value = std::getenv("DEVICE_LOG_STDERR");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return wanted;
}

const char* levelName(int priority) {
  // LOG_PRI strips the facility bits, which a caller may have combined with the level.
  switch (LOG_PRI(priority)) {
    case LOG_EMERG: return "EMERG";
    case LOG_ALERT: return "ALERT";
    case LOG_CRIT: return "CRIT";
    case LOG_ERR: return "ERR";
    case LOG_WARNING: return "WARNING";
    case LOG_NOTICE: return "NOTICE";
    case LOG_INFO: return "INFO";
    default: return "DEBUG";
  }
}

void copyToStderr(int priority, const std::string& text) {
  std::string line = identity[0] != '\0' ? std::string(identity) + ": " : std::string();
  line += levelName(priority);
  line += ": ";
  line += text;
  // Callers usually end their texts with a newline, so one is added only where it is lacking.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write call so that lines of concurrent threads do not interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

// openlog may keep the pointer rather than a copy, so the caller's string must stay valid while
// logging goes on.
void open(const char* ident, int option, int facility) {
  std::snprintf(identity, sizeof identity, "%s", ident != nullptr ? ident : "");
  ::openlog(ident, option, facility);
}

void close() { ::closelog(); }

bool copiesToStderr() { return stderrWanted(); }

void vwrite(int priority, const char* format, va_list args) {
  va_list copy;
  // Formatting uses up an argument list, and a long message needs a second pass over it.
  va_copy(copy, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (needed < 0) {
    // A failed formatting still leaves a trace: the raw format string is logged.
    text = format;
  } else if (static_cast<size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    // The extra byte is for the terminator vsnprintf writes: a message of 600 characters gets 601
    // bytes here and is cut back to 600 below. Up to 511 characters fit the small buffer.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }

  bool captured = false;
  {
    std::lock_guard<std::mutex> lock(captureMutex);
    if (captureActive) {
      capturedLines.push_back({priority, text});
      captured = true;
    }
  }
  // The text goes through "%s" so that percent signs in it are not taken as a format again.
  if (!captured) ::syslog(priority, "%s", text.c_str());
  if (stderrWanted()) copyToStderr(priority, text);
}

void write(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(priority, format, args);
  va_end(args);
}

CaptureForTest::CaptureForTest() {
  std::lock_guard<std::mutex> lock(captureMutex);
  capturedLines.clear();
  captureActive = true;
}

CaptureForTest::~CaptureForTest() {
  std::lock_guard<std::mutex> lock(captureMutex);
  captureActive = false;
  capturedLines.clear();
}

// Returns a copy, so the caller can inspect it while other threads go on logging.
std::vector<Line> CaptureForTest::lines() const {
  std::lock_guard<std::mutex> lock(captureMutex);
  return capturedLines;
}

int CaptureForTest::count(int priority, const std::string& text) const {
  std::lock_guard<std::mutex> lock(captureMutex);
  // The match is exact, including a trailing newline and any facility bits in the priority.
  return static_cast<int>(std::count(capturedLines.begin(), capturedLines.end(), Line{priority, text}));
}

void CaptureForTest::clear() {
  std::lock_guard<std::mutex> lock(captureMutex);
  capturedLines.clear();
}

}  // namespace ovk::log
