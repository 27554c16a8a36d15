/*
 * Lays out a device tree in a temporary directory and runs scenewatch on it as a child process,
 * then returns its exit, output and readiness as a Run. The file and parameter helpers all go
 * through at(), which maps a device path to its place under the root. The public run methods
 * differ only in the arguments and callbacks they hand to run(), which holds the whole sequence.
 * The tree lives as long as the object, so a second run sees what the first one left.
 */
#include "tests/SimulatedDevice.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/ProcessRunner.h"

namespace e2e {
namespace fs = std::filesystem;

namespace {

// Bounds each stage of a run separately, so a run that becomes ready late, polls long and ends
// slowly can take about three times this.
const int kTimeoutMs = 60000;  // generous: emulated and sanitized builds are slow
const char* const packagePath = "/usr/local/packages/scenewatch";

void copyTree(const fs::path& from, const fs::path& to) {
  // fs::copy makes the last directory of a path but not its missing parents.
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Sends the signal once the program is ready; 0 sends none.
std::function<void(ChildProcess&, bool)> stopOnceReady(int stopSignal) {
  // Captures the signal by value, because the lambda is called after this function has returned.
  return [stopSignal](ChildProcess& child, bool ready) {
    if (ready && stopSignal != 0) child.sendSignal(stopSignal);
  };
}

}  // namespace

std::string sourceFile(const std::string& relative) {
  std::ifstream in(fs::path(SW_SOURCE_DIR) / relative, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

SimulatedDevice::SimulatedDevice(const std::string& kind) {
  if (kind.empty()) return;
  const fs::path source = SW_SOURCE_DIR;
  copyTree(source / "package" / "resources", at(std::string(packagePath) + "/resources"));
  fs::create_directories(at(std::string(packagePath) + "/localdata"));
  fs::create_directories(at(std::string(packagePath) + "/lib"));
  fs::create_directories(at("/tmp"));
  const fs::path device = source / "sim" / "devices" / kind;
  if (!fs::is_directory(device)) throw std::runtime_error("no simulated device " + kind);
  copyTree(device, at("/sim"));
}

fs::path SimulatedDevice::at(const std::string& systemPath) const {
  // Joining an absolute path would replace the root: without relative_path(), "/tmp/a" would name
  // the host's own /tmp/a instead of the one in the tree.
  return root() / fs::path(systemPath).relative_path();
}

void SimulatedDevice::writeFile(const std::string& systemPath, const std::string& content) const {
  fs::create_directories(at(systemPath).parent_path());
  std::ofstream(at(systemPath), std::ios::binary | std::ios::trunc) << content;
}

std::optional<std::string> SimulatedDevice::readFile(const std::string& systemPath) const {
  std::ifstream in(at(systemPath), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// remove_all takes whole directories too, and a path that does not exist is no error.
void SimulatedDevice::removeFile(const std::string& systemPath) const { fs::remove_all(at(systemPath)); }

void SimulatedDevice::setParameter(const std::string& name, const char* value) const {
  std::istringstream lines(readFile("/sim/parameters.conf").value_or(""));
  std::string kept, line;
  while (std::getline(lines, line)) {
    // The "=" belongs to the match, so that setting Size leaves SizeMax alone: "Size=1",
    // "SizeMax=2" with the value "3" becomes "SizeMax=2", "Size=3". Every earlier line of the name
    // is dropped.
    if (line.rfind(name + "=", 0) != 0) kept += line + "\n";
  }
  if (value != nullptr) kept += name + "=" + value + "\n";
  writeFile("/sim/parameters.conf", kept);
}

Run SimulatedDevice::runScenewatch(const std::vector<std::string>& args, int stopSignal,
                                   const std::vector<std::string>& wrapper,
                                   const std::map<std::string, std::string>& extraEnv) const {
  return run(args, wrapper, extraEnv, nullptr, stopOnceReady(stopSignal));
}

Run SimulatedDevice::runScenewatchWith(const During& during, const std::map<std::string, std::string>& extraEnv,
                                       int stopSignal, const std::vector<std::string>& wrapper) const {
  return run({}, wrapper, extraEnv, during, stopOnceReady(stopSignal));
}

Run SimulatedDevice::runScenewatchUntil(const std::function<bool()>& done,
                                        const std::map<std::string, std::string>& extraEnv) const {
  // Lies in the scratch directory, outside the device tree; waiting for it serves as the pause
  // between two calls of done().
  const std::string never = (scratch_.path() / "never").string();
  return run({}, {}, extraEnv, nullptr, [&](ChildProcess& child, bool ready) {
    if (!ready) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // Waiting for a file that never comes returns early when the child ends.
    while (!done() && std::chrono::steady_clock::now() < deadline && !child.waitForFileWhileRunning(never, 200)) {
    }
    // Also sent when the time is up. The Run does not tell whether done() ever held, so the test
    // has to check that itself.
    child.sendSignal(SIGTERM);
  });
}

Run SimulatedDevice::run(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
                         const std::map<std::string, std::string>& extraEnv, const During& during,
                         const std::function<void(ChildProcess&, bool ready)>& whileRunning) const {
  const std::string ready = (scratch_.path() / "ready").string();
  // A file left by an earlier run on this object would make the new child look ready at once.
  fs::remove(ready);
  std::map<std::string, std::string> env = {{"DEVICE_ROOT", root().string()},
                                            {"DEVICE_LOG_STDERR", "1"},
                                            {"SCENEWATCH_READY_FILE", ready},
                                            {"G_SLICE", "always-malloc"}};
  // Applied after the defaults, so a test can replace any of them.
  for (const auto& [name, value] : extraEnv) env[name] = value;
  ChildProcess child(SCENEWATCH_BINARY, args, env, wrapper);
  if (during) during(child, ready);
  Run run;
  run.becameReady = child.waitForFileWhileRunning(ready, kTimeoutMs);
  // Called even if the child never became ready; the callbacks then send nothing, and the wait
  // below collects or kills the child.
  whileRunning(child, run.becameReady);
  child.wait(kTimeoutMs);
  run.exited = child.exitedNormally();
  run.status = child.exitStatus();
  run.signal = child.termSignal();
  run.out = child.out();
  run.err = child.err();
  return run;
}

}  // namespace e2e
