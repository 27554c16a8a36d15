/*
 * Starts child processes with their standard output on a pipe, and uses them to run a message bus
 * and a service on it. Constructing a PrivateBus starts the daemon, reads back its address and
 * exports it, so this must come before any service that finds the bus through the environment. The
 * set methods all go through control(), which opens a connection to the stored address, makes one
 * blocking call and throws if a step failed.
 */
#include "platform/regionalsettings/PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace regionalsettings {

namespace {

const char* const serviceName = "com.orvane.RegionalSettings1";
const char* const objectPath = "/com/orvane/RegionalSettings1";
const char* const controlInterface = "com.orvane.RegionalSettings1.Control";

// Each step runs only while r is not negative, so the first failure skips the rest and reaches the
// shared clean-up. append adds the arguments and reports failure the same way.
template <typename Append>
void control(const std::string& address, const char* method, Append append) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // A message bus expects a Hello call before anything else; this makes sd_bus_start send it.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_message* call = nullptr;
  if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, serviceName, objectPath, controlInterface, method);
  if (r >= 0) r = append(call);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, nullptr);
  // Copied before sd_bus_error_free releases the text. Only the call itself fills error, so the
  // message is empty when an earlier step failed.
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error(std::string("control call ") + method + " failed: " + message);
}

}  // namespace

std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  // Close-on-exec keeps both ends out of programs started later; a stray copy of the write end
  // would keep readers from ever seeing the end.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The duplicate does not carry close-on-exec, so standard output survives execvp while the two
    // original descriptors close.
    dup2(pipeFds[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held this end open, a read could not report the child's end of output.
  close(pipeFds[1]);
  return std::make_unique<ChildProcess>(pid, pipeFds[0]);
}

// SW_PROGRAM_LAUNCHER: "|"-separated emulator command of a cross build.
std::vector<std::string> programLauncher() {
  std::vector<std::string> words;
#ifdef SW_PROGRAM_LAUNCHER
  std::string text = SW_PROGRAM_LAUNCHER;
  size_t start = 0;
  // Each pass takes the word before the next bar, and the rest is added after the loop: "a|-b|c"
  // gives a, -b and c.
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    words.push_back(text.substr(start, bar - start));
  }
  words.push_back(text.substr(start));
#endif
  return words;
}

// After waitpid the pid may belong to another process, so only an unreaped child is signalled.
// wait() then blocks until the child has ended.
ChildProcess::~ChildProcess() {
  if (!reaped_) kill(pid_, SIGTERM);
  wait();
  close(outputFd_);
}

std::string ChildProcess::readAll() {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(outputFd_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Reaps once and keeps the status, so repeated calls and the destructor can all use it.
int ChildProcess::wait() {
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string ChildProcess::readLine() {
  std::string line;
  char c;
  // Reading single bytes leaves everything after the newline in the pipe for the next readLine or
  // readAll. Text cut off by the end of output is returned as it is.
  while (read(outputFd_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

PrivateBus::PrivateBus() {
  const std::string socket = "unix:path=" + (dir_.path() / "system_bus_socket").string();
  daemon_ = spawn({"dbus-daemon", "--config-file=" + std::string(SW_PRIVATE_BUS_CONFIG), "--address=" + socket,
                   "--nofork", "--nopidfile", "--print-address"});
  // The address is printed once the daemon listens.
  address_ = daemon_->readLine();
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  env_ = std::make_unique<ovk::testing::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
}

// Members go in reverse order of declaration: env_ first, then the daemon is stopped and reaped,
// and dir_ with the socket path last.
PrivateBus::~PrivateBus() = default;

std::unique_ptr<ChildProcess> PrivateBus::startRegionalSettings(const std::string& lengthUnit) {
  std::vector<std::string> args = programLauncher();
  args.insert(args.end(), {SW_REGIONAL_SETTINGS_STANDIN, "--length-unit", lengthUnit});
  auto service = spawn(args);
  // An early exit reads as an empty line and also throws; service then stops and reaps the child
  // on the way out.
  if (service->readLine() != "ready") throw std::runtime_error("the regional settings stand-in did not start");
  return service;
}

void PrivateBus::setLengthUnit(const std::string& unit) const {
  control(address_, "SetLengthUnit", [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", unit.c_str()); });
}

void PrivateBus::setConfiguration(const std::vector<std::pair<std::string, std::string>>& dictionary) const {
  control(address_, "SetConfiguration", [&](sd_bus_message* call) {
    int r = sd_bus_message_open_container(call, 'a', "{ss}");
    for (const auto& [key, value] : dictionary) {
      if (r >= 0) r = sd_bus_message_append(call, "{ss}", key.c_str(), value.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    return r;
  });
}

void PrivateBus::setGetConfigurationError(const std::string& errorName) const {
  control(address_, "SetGetConfigurationError",
          [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", errorName.c_str()); });
}

}  // namespace regionalsettings
