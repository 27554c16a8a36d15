// Test support: this process's own /etc/group, for code that looks groups up
// itself. The first use moves the process into a private mount namespace
// (unshare) where a copy of the machine's file is bind-mounted over
// /etc/group; the copy gets the extra groups given to setExtraGroups. Use it
// first on the main thread, before starting threads that must see it.
// Needs root (CI runs as root); error() tells why it could not.
//
//   auto& groups = testsupport::ProcessGroupFile::instance();
//   ASSERT_EQ(groups.error(), "");
//   groups.setExtraGroups({{"sdk", 4500}});   // getgrnam("sdk") finds it
//   groups.setExtraGroups({});                // and now it does not
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"

namespace testsupport {

class ProcessGroupFile {
 public:
  static ProcessGroupFile& instance();

  const std::string& error() const { return error_; }
  // The machine's groups followed by these (name, gid).
  void setExtraGroups(const std::vector<std::pair<std::string, unsigned>>& groups);

 private:
  ProcessGroupFile();

  ovk::testing::TempDir dir_;
  std::filesystem::path copy_;
  std::string original_;
  std::string error_;
};

}  // namespace testsupport
