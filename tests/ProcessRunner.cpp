/*
 * Runs a program with its output on two pipes and lets a test wait for a file, for error text or
 * for the exit. What waitForErrorOutput() reads is kept in out_ and err_, and wait() adds the
 * rest. wait() also reaps the child and fills in the exit fields, so it comes last; without it the
 * destructor kills the child.
 */
#include "tests/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& wrapper) {
  int outPipe[2], errPipe[2];
  // The pipe ends close by themselves at execve(), while the copies dup2() makes lack the flag and
  // stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argStrings = wrapper;
#ifdef SW_PROGRAM_LAUNCHER
  std::string launcher = SW_PROGRAM_LAUNCHER;
  // Splits at '|' and skips empty pieces: "a||b" adds "a" and "b" after the wrapper.
  for (size_t start = 0, end; start < launcher.size(); start = end + 1) {
    end = launcher.find('|', start);
    if (end == std::string::npos) end = launcher.size();
    if (end > start) argStrings.push_back(launcher.substr(start, end - start));
  }
#endif
  // The first of wrapper, launcher and program is what runs. execve() does not search PATH, so it
  // has to be a path.
  const std::string executable = argStrings.empty() ? program : argStrings.front();
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // One entry per name, so a value from env replaces the inherited one.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : merged) envStrings.push_back(name + "=" + value);

  // These point into argStrings and envStrings, which must stay unchanged until execve().
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execve(executable.c_str(), argv.data(), envp.data());
    // Reached only when execve() fails; 127 is also the shell's status for a command not found.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool ChildProcess::waitForFileWhileRunning(const std::string& path, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Short steps, so that a child that ends early is noticed well before the timeout.
    if (waitForFile(path, 50)) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by wait().
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      // The file may have appeared between the last look and the exit.
      return access(path.c_str(), F_OK) == 0;
    }
  }
  return false;
}

bool ChildProcess::waitForErrorOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches all of err_, so text split over two reads is found.
  while (err_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Standard output is drained too, so that a full pipe never holds the child.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd.fd, buffer, sizeof buffer);
      // Closed: wait() collects the rest.
      if (n <= 0) return err_.find(text) != std::string::npos;
      (fd.fd == outFd_ ? out_ : err_).append(buffer, static_cast<size_t>(n));
    }
  }
  return true;
}

bool ChildProcess::waitForFile(const std::string& path, int timeoutMs) {
  const std::string directory = path.substr(0, path.find_last_of('/'));
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) throw std::runtime_error("inotify_init1 failed");
  // The watch comes before the first access(), so a file created between the two still wakes
  // poll().
  inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool found = false;
  while (!(found = access(path.c_str(), F_OK) == 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd changed{watch, POLLIN, 0};
    if (poll(&changed, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Empties the queue so that poll() blocks again; access() decides, not the events.
      ssize_t ignored = read(watch, events, sizeof events);
      (void)ignored;
    }
  }
  close(watch);
  return found;
}

void ChildProcess::sendSignal(int signal) { kill(pid_, signal); }

// Reads both pipes to their end before reaping, because a child stuck on a full pipe would never
// exit. One still holding them open at the deadline is killed.
void ChildProcess::wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd.fd, buffer, sizeof buffer);
      if (n <= 0) {
        // poll() ignores negative descriptors; outFd_ and errFd_ keep theirs for the destructor to
        // close.
        fd.fd = -1;
        --open;
        continue;
      }
      (fd.fd == outFd_ ? out_ : err_).append(buffer, static_cast<size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  waited_ = true;
  exited_ = WIFEXITED(status);
  exitStatus_ = exited_ ? WEXITSTATUS(status) : -1;
  termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace e2e
