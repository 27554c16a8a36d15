// A simulated camera for end-to-end tests: the package's resources and one
// kind of simulated device laid out under a temporary DEVICE_ROOT, and
// scenewatch run on it.
//
//   e2e::SimulatedDevice device("fisheye");
//   auto run = device.runScenewatch();   // starts, waits until ready, SIGTERM
//   EXPECT_EQ(run.status, 0);
#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"

namespace e2e {

class ChildProcess;

struct Run {
  bool exited = false;  // false: ended by a signal
  int status = -1;
  int signal = 0;  // the signal that ended it
  bool becameReady = false;
  std::string out;
  std::string err;
};

// The content of a file of the source tree, such as
// "sim/configs/overlay_demo.json"; empty when it cannot be read.
std::string sourceFile(const std::string& relative);

class SimulatedDevice {
 public:
  // kind names a folder of sim/devices; an empty kind lays out nothing.
  explicit SimulatedDevice(const std::string& kind = "plain");

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path at(const std::string& systemPath) const;
  void writeFile(const std::string& systemPath, const std::string& content) const;
  std::optional<std::string> readFile(const std::string& systemPath) const;
  void removeFile(const std::string& systemPath) const;
  // Sets (or, with null, removes) one device parameter.
  void setParameter(const std::string& name, const char* value) const;

  // Runs scenewatch until it is ready, then sends the signal (0: none, wait
  // for it to end by itself). The wrapper runs scenewatch (e.g. setpriv).
  Run runScenewatch(const std::vector<std::string>& args = {}, int stopSignal = SIGTERM,
                    const std::vector<std::string>& wrapper = {},
                    const std::map<std::string, std::string>& extraEnv = {}) const;
  // Runs scenewatch until it is ready and done() holds (asked every 200 ms,
  // for at most a minute), then sends SIGTERM.
  Run runScenewatchUntil(const std::function<bool()>& done,
                         const std::map<std::string, std::string>& extraEnv = {}) const;

  // As runScenewatch, with `during` called once the program has started and
  // before waiting for it to be ready; it gets the child and the path of
  // the file that appears when start-up is complete.
  using During = std::function<void(ChildProcess& child, const std::string& readyFile)>;
  Run runScenewatchWith(const During& during, const std::map<std::string, std::string>& extraEnv = {},
                        int stopSignal = SIGTERM, const std::vector<std::string>& wrapper = {}) const;

 private:
  Run run(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
          const std::map<std::string, std::string>& extraEnv, const During& during,
          const std::function<void(ChildProcess&, bool ready)>& whileRunning) const;

  ovk::testing::TempDir root_;
  ovk::testing::TempDir scratch_;
};

}  // namespace e2e
