// Test support for whole runs of the serial-link tools: a simulated device
// tree that the user "linkmond" can reach, copies of the account files with
// (or without) that user and the group "video", a private system bus with the
// prioritized text overlay stand-in, and readers of what the stand-ins
// recorded.
//
//   linktools::testing::LinkBench bench;
//   bench.startOverlayService();
//   bench.sendHeaders(0, {0x0834});
//   e2e::ChildProcess linkmond(LINKMOND_BINARY, {"-n"}, bench.environment(), bench.wrapper());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"
#include "tests/support/PrivateUserDatabase.h"

namespace linktools::testing {

struct Accounts {
  bool monitorUser = true;  // "linkmond"
  bool videoGroup = true;   // "video"
};

class LinkBench {
 public:
  explicit LinkBench(Accounts accounts = {});
  ~LinkBench();
  LinkBench(const LinkBench&) = delete;
  LinkBench& operator=(const LinkBench&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path at(const std::string& systemPath) const;
  uid_t monitorUid() const { return monitorUid_; }

  // Runs a program as root in a private mount namespace where /etc/passwd and
  // /etc/group are the copies (for e2e::ChildProcess).
  std::vector<std::string> wrapper() const;
  // DEVICE_ROOT, and the private bus once started.
  std::map<std::string, std::string> environment() const;

  // A private dbus-daemon and the overlay stand-in on it; returns once the
  // service owns its name.
  void startOverlayService();
  // While on, overlay calls fail ("fail") or get no reply ("never-reply").
  void setOverlayControl(const std::string& name, bool on) const;
  // "<object path> Set <text> <priority>" or "<object path> Unset <text>".
  std::vector<std::string> overlayCalls() const;

  // Appends headers to a link, creating it (present and silent when none).
  void sendHeaders(int channel, const std::vector<std::uint16_t>& headers) const;
  // A control file of the link stand-in (".read-error" ...) holding an errno number.
  void setLinkControl(int channel, const std::string& suffix, int error) const;

  // The events one producer sent, in order, as "<event> key=value ..." with
  // the keys in declaration order (records keyed by producer and id).
  std::vector<std::string> sentEvents(const std::string& producer) const;
  // The counts of a status log ("connected" ...); empty when unreadable.
  std::map<std::string, int> statusCounts(int channel) const;

  // Waits until the condition holds, looking again whenever a file of the
  // simulated device changes; false when the time is up.
  bool waitUntil(const std::function<bool()>& condition, int timeoutMs) const;

 private:
  class Process;
  ovk::testing::TempDir root_;
  testsupport::PrivateUserDatabase accounts_;
  uid_t monitorUid_ = 0;
  std::string busAddress_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> overlay_;
};

}  // namespace linktools::testing
