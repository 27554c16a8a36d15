/*
 * Mounts the tmpfs in steps, each tried only if the one before succeeded, and keeps the first
 * failure as text instead of throwing. The mount tree is made private before the tmpfs is mounted,
 * since otherwise the new mount could propagate back to the machine's namespace.
 */
#include "tests/support/PrivateTmpfs.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

PrivateTmpfs::PrivateTmpfs(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
  std::error_code failed;
  std::filesystem::create_directories(at_, failed);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (failed) {
    error_ = "cannot create " + at_.string() + ": " + failed.message();
  } else if (::unshare(CLONE_NEWNS) != 0) {
    error_ = std::string("unshare: ") + std::strerror(errno);
  } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

PrivateTmpfs::~PrivateTmpfs() {
  // MNT_DETACH takes the mount out of the tree at once, even while a file on it is still open,
  // where a plain unmount would fail as busy.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
