// trackmerge as a whole program on a simulated device: the directories the
// system provides laid out under a temporary DEVICE_ROOT, the package's
// resources installed, the metadata broker (a redis-server and the broker
// stand-in, started with the first run) and the daemon run with the observer
// of the tests (trackmerge_observed.cpp).
//
//   privatebus::PrivateBus bus;                 // the system bus
//   TrackmergeDevice device;
//   auto run = device.run(SIGTERM);              // starts, waits until it waits, signals
//   EXPECT_EQ(run.status, 0);
#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "tests/ProcessRunner.h"
#include "tests/support/PrivateUserDatabase.h"

namespace trackmerge {

struct TrackmergeRun {
  bool becameReady = false;
  bool exited = false;  // false: ended by a signal
  int status = -1;
  std::string err;
  std::vector<std::string> journal;  // what the receivers recorded

  // The journal lines that start with the word ("register", "start", ...),
  // without it.
  std::vector<std::string> journalOf(const std::string& word) const;
  int count(const std::string& text) const;
  // The "release" lines without the tracker input's: a running one is
  // released whenever its library lets go of it.
  std::vector<std::string> releasesBesideTrackerInput() const;
};

// The order SIGTERM releases the receivers in with the track events on,
// the tracker input left out.
extern const std::vector<std::string> kReleasesWithTrackEvents;

class TrackmergeDevice {
 public:
  TrackmergeDevice();

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path at(const std::string& systemPath) const { return root_.at(systemPath); }
  void writeFile(const std::string& systemPath, const std::string& content) const {
    root_.writeFile(systemPath, content);
  }
  std::optional<std::string> readFile(const std::string& systemPath) const { return root_.readFile(systemPath); }

  // Starts trackmerge on the device; the wrapper runs it (unshare, setpriv).
  // Without one it runs over a user database that has the group "sdk" of
  // its sockets; a test's own wrapper brings its own.
  std::unique_ptr<e2e::ChildProcess> start(const std::map<std::string, std::string>& env = {},
                                      const std::vector<std::string>& wrapper = {}) const;
  // Waits until the daemon waits for a stop and, when given, the journal
  // holds the line; then sends the signal (0: none, it ends by itself or is
  // ended by `whileRunning`) and collects the run.
  TrackmergeRun run(int stopSignal, const std::map<std::string, std::string>& env = {},
                    const std::vector<std::string>& wrapper = {}, const std::string& journalLine = "",
                    const std::function<void()>& whileRunning = nullptr) const;
  // The wrapper start() uses when given none, for a test that puts its own
  // command in front of it.
  std::vector<std::string> defaultWrapper() const { return users_.wrapper(); }
  // Collects a run started with start().
  TrackmergeRun finish(e2e::ChildProcess& child) const;
  bool waitForReady(e2e::ChildProcess& child) const;
  bool waitForJournalLine(const std::string& line) const;
  std::vector<std::string> journal() const;

  // The broker the daemon logs in to as root; started on first use, on the
  // bus that DBUS_SYSTEM_BUS_ADDRESS names then.
  mdbroker::LocalRedis& redis() const;
  mdbroker::LocalBroker& broker() const;

 private:
  void startBroker() const;

  ovk::testing::TempDeviceRoot root_;
  ovk::testing::TempDir scratch_;
  testsupport::PrivateUserDatabase users_;
  mutable std::unique_ptr<mdbroker::LocalRedis> redis_;
  mutable std::unique_ptr<mdbroker::LocalBroker> broker_;
};

}  // namespace trackmerge
