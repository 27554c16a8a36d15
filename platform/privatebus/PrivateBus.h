// Test support: a private dbus-daemon standing in for the device's system
// bus, and the stand-in services started on it. While a PrivateBus lives,
// DBUS_SYSTEM_BUS_ADDRESS names it.
//
//   privatebus::PrivateBus bus;
//   auto service = privatebus::startStandin({SW_SOME_STANDIN, "--option"});   // returns once it printed "ready"
//   privatebus::call(bus.address(), {"com.orvane.X1", "/com/orvane/X1", "com.orvane.X1.Control", "Set"},
//                    [](sd_bus_message* call) { return sd_bus_message_append(call, "s", "value"); });
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"

typedef struct sd_bus_message sd_bus_message;

namespace privatebus {

// A child process, stopped with SIGTERM and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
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
std::vector<std::string> launcher();

// Starts the program (under the build's emulator in a cross build) and
// waits until it prints "ready".
std::unique_ptr<ChildProcess> startStandin(const std::vector<std::string>& args);

class PrivateBus {
 public:
  // A bus on which everyone may own and call anything.
  PrivateBus();
  // A bus with this dbus-daemon configuration; its <listen> is replaced by
  // a socket in a private directory. The wrapper command runs dbus-daemon
  // (for example in a private mount namespace).
  explicit PrivateBus(const std::string& configFile, const std::vector<std::string>& wrapper = {});
  ~PrivateBus();

  const std::string& address() const { return address_; }
  // The socket file of the bus.
  std::string socketPath() const;
  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  ovk::testing::TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  std::unique_ptr<ovk::testing::ScopedEnv> env_;
};

struct Method {
  std::string service;
  std::string path;
  std::string interface;
  std::string member;
};

// Calls the method on the bus at the address and waits for the reply; the
// append function adds the arguments. Throws std::runtime_error on failure.
void call(const std::string& address, const Method& method, const std::function<int(sd_bus_message*)>& append);

}  // namespace privatebus
