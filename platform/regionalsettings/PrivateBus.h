// Test support: a private dbus-daemon standing in for the device's system
// bus, and the regional-settings stand-in service on it. While a PrivateBus
// lives, DBUS_SYSTEM_BUS_ADDRESS names it.
//
//   regionalsettings::PrivateBus bus;
//   auto service = bus.startRegionalSettings("us_customary");   // returns once the name is owned
//   bus.call("SetLengthUnit", "metric");                        // the change signal is on its way
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"

namespace regionalsettings {

// A child process, stopped with SIGTERM and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its standard output, without the newline; empty at end.
  std::string readLine();
  // Everything it still writes, up to its end.
  std::string readAll();
  // Waits for its exit: the exit status, or -1 when a signal ended it.
  int wait();

 private:
  pid_t pid_;
  int outputFd_;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts args with its standard output on a pipe. It is stopped when the
// test process dies, too.
std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args);
// The emulator command that runs a cross build's programs; empty natively.
std::vector<std::string> programLauncher();

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();

  const std::string& address() const { return address_; }
  std::unique_ptr<ChildProcess> startRegionalSettings(const std::string& lengthUnit);

  // Control calls on the stand-in; each returns once the service replied, so
  // any change signal it emitted is already on the bus.
  void setLengthUnit(const std::string& unit) const;
  // The dictionary in the given order.
  void setConfiguration(const std::vector<std::pair<std::string, std::string>>& dictionary) const;
  void setGetConfigurationError(const std::string& errorName) const;

 private:
  ovk::testing::TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  std::unique_ptr<ovk::testing::ScopedEnv> env_;
};

}  // namespace regionalsettings
