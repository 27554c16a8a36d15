// Test support: a tmpfs of a given size at a path, seen only by this process
// and the programs it starts from then on, so that what a program finds free
// there does not depend on the machine's disk. The first one moves the
// process into a private mount namespace (unshare); make it on the main
// thread before starting threads. Needs root (CI runs as root); error()
// tells why it could not.
//
//   testsupport::PrivateTmpfs card(device.at("/var/spool/storage/areas/SD_DISK"), 4ull << 30);
//   ASSERT_EQ(card.error(), "");
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class PrivateTmpfs {
 public:
  // Creates the directory when missing.
  PrivateTmpfs(const std::filesystem::path& at, std::uint64_t bytes);
  // Unmounts it: the directory can be removed again.
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testsupport
