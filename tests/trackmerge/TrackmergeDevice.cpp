/*
 * Lays out a temporary device tree, runs the trackmerge daemon in it as a child process and
 * collects what it left behind. The constructor prepares the files, start() brings up the broker
 * if there is a bus and launches the child, and the waiting methods poll two files in the scratch
 * directory, the ready file and the journal, whose paths the child gets through its environment.
 * finish() turns the ended child into a TrackmergeRun, and run() chains all of these. Both files
 * are shared by successive runs on one device, so a run has to be finished before the next
 * start().
 */
#include "tests/trackmerge/TrackmergeDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>


namespace trackmerge {

namespace fs = std::filesystem;

namespace {

// Each wait gets this limit afresh, so run() with a journal line can go through it up to three
// times: ready, line, exit.
const int kTimeoutMs = 60000;  // generous: emulated and sanitized builds are slow

}  // namespace

std::vector<std::string> TrackmergeRun::journalOf(const std::string& word) const {
  std::vector<std::string> lines;
  for (const auto& line : journal) {
    // The added space makes the word match whole: "release" picks "release FsrcAdapter" and yields
    // "FsrcAdapter", but skips "release-on-dispatcher FsrcAdapter". rfind from position 0 tests
    // only the start of the line.
    if (line.rfind(word + " ", 0) == 0) lines.push_back(line.substr(word.size() + 1));
  }
  return lines;
}

int TrackmergeRun::count(const std::string& text) const {
  int found = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++found;
  return found;
}

std::vector<std::string> TrackmergeRun::releasesBesideTrackerInput() const {
  std::vector<std::string> releases = journalOf("release");
  releases.erase(std::remove(releases.begin(), releases.end(), "KinetChannelAdapter"), releases.end());
  return releases;
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const std::vector<std::string> kReleasesWithTrackEvents = {
    "NN_FusionChannelAdapter", "VodChannelAdapter", "FusedOutputAdapterVLT", "FusedOutputAdapterKSE",
    "SelectedMetadataAdapter", "SelectedMetadataSocketOutputAdapter", "SdcardOutputAdapter", "SnapshotAdapter",
    "FsrcAdapter", "EventOutputAdapter", "SelectedMetadataBrokerOutputAdapter", "IDDAdapter"};

TrackmergeDevice::TrackmergeDevice() {
  users_.addGroup("sdk", 4500);
  for (const char* directory : {"/etc/trackmerge", "/etc/dev-conf/conf-units", "/run/trackmerge", "/usr/share/trackmerge"}) {
    fs::create_directories(at(directory));
  }
  const fs::path resources = fs::path(SW_SOURCE_DIR) / "trackmerge" / "resources";
  fs::copy_file(resources / "api-def_selected-metadata_v0.yaml",
                at("/usr/share/trackmerge/api-def_selected-metadata_v0.yaml"));
  // The detector and frame capture of the plain camera; a test removes or
  // replaces them.
  fs::create_directories(at("/sim"));
  for (const char* file : {"detector.json", "fsrc.json"}) {
    fs::copy_file(fs::path(SW_SOURCE_DIR) / "sim" / "devices" / "plain" / file, at("/sim") / file);
  }
}

void TrackmergeDevice::startBroker() const {
  // broker_ is set last, so it stands for the whole set-up: if a step throws, the next call begins
  // again with a new redis.
  if (broker_) return;
  redis_ = std::make_unique<mdbroker::LocalRedis>(root(), std::vector<mdbroker::RedisUser>{{"root", "trackmerge-test"}});
  mdbroker::writeCredentials(root(), "root", "root trackmerge-test\n", 0, 0600);
  broker_ = std::make_unique<mdbroker::LocalBroker>();
}

mdbroker::LocalRedis& TrackmergeDevice::redis() const {
  startBroker();
  return *redis_;
}

mdbroker::LocalBroker& TrackmergeDevice::broker() const {
  startBroker();
  return *broker_;
}

std::unique_ptr<e2e::ChildProcess> TrackmergeDevice::start(const std::map<std::string, std::string>& extraEnv,
                                                      const std::vector<std::string>& wrapper) const {
  // Without a bus there is no broker to start; the daemon meets that itself.
  if (getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr) startBroker();
  // A ready file left from an earlier run would end waitForReady() at once, and the observer
  // appends to the journal, so old lines would mix with new ones. Removing a file that does not
  // exist is no error.
  fs::remove(scratch_.path() / "ready");
  fs::remove(scratch_.path() / "journal");
  std::map<std::string, std::string> env = {{"DEVICE_ROOT", root().string()},
                                            {"DEVICE_LOG_STDERR", "1"},
                                            {"TRACKMERGE_READY_FILE", (scratch_.path() / "ready").string()},
                                            {"TRACKMERGE_JOURNAL", (scratch_.path() / "journal").string()},
                                            {"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}};
  // Applied after the defaults, so a test can replace any of them as well as add its own.
  for (const auto& [name, value] : extraEnv) env[name] = value;
  return std::make_unique<e2e::ChildProcess>(TRACKMERGE_BINARY, std::vector<std::string>{}, env,
                                        wrapper.empty() ? users_.wrapper() : wrapper);
}

bool TrackmergeDevice::waitForReady(e2e::ChildProcess& child) const {
  return child.waitForFileWhileRunning((scratch_.path() / "ready").string(), kTimeoutMs);
}

std::vector<std::string> TrackmergeDevice::journal() const {
  std::vector<std::string> lines;
  // Until the observer writes its first line there is no file; the stream then fails to open and
  // the result is empty.
  std::ifstream in(scratch_.path() / "journal");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool TrackmergeDevice::waitForJournalLine(const std::string& line) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& seen : journal()) {
      // Whole lines are compared, so "stop SnapshotAdapter 1" has to be given with its channel.
      if (seen == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TrackmergeRun TrackmergeDevice::finish(e2e::ChildProcess& child) const {
  // The wait comes first so that the status, the error output and the journal are read after the
  // child's end, including what it writes while shutting down.
  child.wait(kTimeoutMs);
  TrackmergeRun run;
  run.exited = child.exitedNormally();
  run.status = child.exitStatus();
  run.err = child.err();
  run.journal = journal();
  return run;
}

TrackmergeRun TrackmergeDevice::run(int stopSignal, const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& wrapper, const std::string& journalLine,
                                    const std::function<void()>& whileRunning) const {
  auto child = start(env, wrapper);
  // The journal is only waited for once the daemon is ready. If either wait fails, the callback
  // and the signal are skipped, but the run is still collected so that its error output can
  // explain why.
  const bool ready = waitForReady(*child) && (journalLine.empty() || waitForJournalLine(journalLine));
  if (ready && whileRunning) whileRunning();
  if (ready && stopSignal != 0) child->sendSignal(stopSignal);
  TrackmergeRun run = finish(*child);
  // finish() cannot know this, so a run collected without run() keeps the default false.
  run.becameReady = ready;
  return run;
}

}  // namespace trackmerge
