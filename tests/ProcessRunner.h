// Runs a whole program of the build as a child process on a simulated device
// tree, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

class ChildProcess {
 public:
  // Starts the program with the arguments and, on top of this process's
  // environment, the given variables. Standard output and error are captured.
  // In a cross build the program runs under the build's emulator. A wrapper
  // command (such as setpriv and its options) runs it all.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::vector<std::string>& wrapper = {});
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True once the file exists; waits at most the given number of milliseconds.
  static bool waitForFile(const std::string& path, int timeoutMs);
  // True once the file exists; false as soon as the child has ended or the
  // time is up.
  bool waitForFileWhileRunning(const std::string& path, int timeoutMs);
  // True once the standard error collected so far holds the text; false as
  // soon as the child has closed it or the time is up.
  bool waitForErrorOutput(const std::string& text, int timeoutMs);
  void sendSignal(int signal);
  // Waits for the exit (killing the child after timeoutMs) and collects output.
  void wait(int timeoutMs);

  bool exitedNormally() const { return exited_; }
  int exitStatus() const { return exitStatus_; }
  int termSignal() const { return termSignal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool waited_ = false;
  bool exited_ = false;
  int exitStatus_ = -1;
  int termSignal_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace e2e
