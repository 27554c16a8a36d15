// Test support: users and groups that the machine does not have, without
// touching its user database. Copies of /etc/passwd and /etc/group get the
// extra entries, and wrapper() runs a program in a private mount namespace
// (unshare --mount) where the copies are bind-mounted over the originals.
// Needs root (CI runs as root); a test that needs it fails where it cannot.
//
//   testsupport::PrivateUserDatabase users;
//   users.addUser("sdk", 4500);
//   users.addGroup("device-config", 4501, {"sdk"});
//   users.removeUser("linkmond");                    // a machine that lacks it
//   e2e::ChildProcess program(path, args, env, users.wrapper());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"

namespace testsupport {

class PrivateUserDatabase {
 public:
  PrivateUserDatabase();

  // A user without a home, with a primary group of the same name and id.
  void addUser(const std::string& name, unsigned uid);
  // A user without a home whose primary group is gid.
  void addUser(const std::string& name, unsigned uid, unsigned gid);
  void addGroup(const std::string& name, unsigned gid, const std::vector<std::string>& members = {});
  // Takes the machine's entry of that name out of the copies.
  void removeUser(const std::string& name);
  void removeGroup(const std::string& name);

  // The id of a group in the copies; none when it has no entry.
  std::optional<unsigned> groupId(const std::string& name) const;
  // The first user id from `from` up that no user of the copies has.
  unsigned freeUserId(unsigned from) const;

  // The command (absolute paths) that runs the program given after it over
  // the copies; append the program and its arguments.
  std::vector<std::string> wrapper() const;
  // The wrapper followed by setpriv, so the program runs as that user with
  // the supplementary groups of the copied /etc/group.
  std::vector<std::string> wrapperAsUser(const std::string& name) const;

  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  ovk::testing::TempDir dir_;
  std::filesystem::path passwd_;
  std::filesystem::path group_;
};

// Lets every user reach the path: adds search permission for others to it
// and each directory above it up to (not including) the root. Temporary
// directories are made 0700; a user the test switches to must get through.
void openWayTo(const std::filesystem::path& path);

// A bus configuration like the device's system bus: anyone connects, nobody
// owns a name or calls a method unless the included policy file allows it.
std::string systemLikeBusConfig(const std::filesystem::path& policy);

// Runs the command (words quoted for the shell); its exit status and
// everything it printed on both streams.
std::pair<int, std::string> runCommand(const std::vector<std::string>& words);

}  // namespace testsupport
