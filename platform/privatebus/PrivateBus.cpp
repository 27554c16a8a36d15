/*
 * Runs child programs with their standard output on a pipe, and uses this for a private
 * dbus-daemon and for the services on it. Startup is synchronised through that output: the
 * PrivateBus constructor blocks until the daemon's address line arrives, and startStandin until it
 * has read "ready". The bus must exist before a service is started, because the child takes
 * DBUS_SYSTEM_BUS_ADDRESS from the environment it inherits. Method calls do not share a
 * connection: call opens one, uses it once and closes it.
 */
#include "platform/privatebus/PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace privatebus {

std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of programs started later. The copy dup2 makes does not carry
  // the flag, so the child's standard output survives execvp.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pipeFds[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. 127 is the shell's
    // status for a command that cannot be run.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the output.
  close(pipeFds[1]);
  return std::make_unique<ChildProcess>(pid, pipeFds[0]);
}

// SW_PROGRAM_LAUNCHER: "|"-separated emulator command of a cross build.
std::vector<std::string> launcher() {
  std::vector<std::string> words;
#ifdef SW_PROGRAM_LAUNCHER
  std::string text = SW_PROGRAM_LAUNCHER;
  size_t start = 0;
  // "a|b" yields "a" here and leaves start at 2; the push after the loop adds "b". Text without a
  // bar becomes a single word.
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    words.push_back(text.substr(start, bar - start));
  }
  words.push_back(text.substr(start));
#endif
  return words;
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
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

int ChildProcess::wait() {
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Reads byte by byte so that nothing after the newline is consumed; a later readLine or readAll
// continues exactly there.
std::string ChildProcess::readLine() {
  std::string line;
  char c;
  while (read(outputFd_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::unique_ptr<ChildProcess> startStandin(const std::vector<std::string>& args) {
  std::vector<std::string> command = launcher();
  command.insert(command.end(), args.begin(), args.end());
  auto service = spawn(command);
  if (service->readLine() != "ready") throw std::runtime_error("the stand-in " + args.front() + " did not start");
  return service;
}

PrivateBus::PrivateBus() : PrivateBus(SW_PRIVATE_BUS_CONFIG) {}

PrivateBus::PrivateBus(const std::string& configFile, const std::vector<std::string>& wrapper) {
  const std::string socket = "unix:path=" + socketPath();
  std::vector<std::string> command = wrapper;
  command.insert(command.end(), {"dbus-daemon", "--config-file=" + configFile, "--address=" + socket, "--nofork",
                                 "--nopidfile", "--print-address"});
  daemon_ = spawn(command);
  // The address is printed once the daemon listens.
  address_ = daemon_->readLine();
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  env_ = std::make_unique<ovk::testing::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
}

// Members go in reverse order of declaration: the environment setting first, then the daemon,
// which is stopped and reaped, and the directory with its socket last.
PrivateBus::~PrivateBus() = default;

std::string PrivateBus::socketPath() const { return (dir_.path() / "system_bus_socket").string(); }

void call(const std::string& address, const Method& method, const std::function<int(sd_bus_message*)>& append) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_message* message = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus, &message, method.service.c_str(), method.path.c_str(),
                                       method.interface.c_str(), method.member.c_str());
  }
  if (r >= 0 && append) r = append(message);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus, message, 0, &error, nullptr);
  // Copied before sd_bus_error_free releases the text.
  const std::string text = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(message);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error("call " + method.member + " failed: " + text);
}

}  // namespace privatebus
