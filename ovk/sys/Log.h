// The logging facade: every log line of the system goes through here.
//
// Production writes to syslog with the texts, levels and trailing newlines the
// caller gives. With DEVICE_LOG_STDERR=1 each line is also copied to standard
// error (the demo sets it). Tests install a CaptureForTest to read the lines.
//
//   ovk::log::write(LOG_WARNING, "Could not sync the directory %s\n", dir.c_str());
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace ovk::log {

// Opens the system log (openlog) and remembers the name for the stderr copy.
void open(const char* ident, int option, int facility);
void close();

void write(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vwrite(int priority, const char* format, va_list args);

// True when lines are also copied to standard error.
bool copiesToStderr();

struct Line {
  int priority;
  std::string text;
  bool operator==(const Line& other) const {
    return priority == other.priority && text == other.text;
  }
};

// While alive, log lines go to this capture instead of syslog (the stderr
// copy is kept). Captures do not nest; the newest one wins until destroyed.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  std::vector<Line> lines() const;
  // Lines of exactly this priority and text.
  int count(int priority, const std::string& text) const;
  bool contains(int priority, const std::string& text) const { return count(priority, text) > 0; }
  void clear();
};

}  // namespace ovk::log
