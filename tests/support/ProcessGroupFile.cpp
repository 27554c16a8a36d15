/*
 * Keeps the machine's group file in memory and a copy on disk, which the single instance mounts
 * over /etc/group when it is first used. Later changes only rewrite the copy and show through the
 * mount at once.
 */
#include "tests/support/ProcessGroupFile.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

ProcessGroupFile& ProcessGroupFile::instance() {
  static ProcessGroupFile file;
  return file;
}

ProcessGroupFile::ProcessGroupFile() : copy_(dir_.path() / "group") {
  std::ostringstream text;
  text << std::ifstream("/etc/group").rdbuf();
  original_ = text.str();
  // Without a final newline the first extra group would run into the machine's last entry.
  if (!original_.empty() && original_.back() != '\n') original_ += '\n';
  // Writes the copy for the first time: a bind mount needs an existing file as its source.
  setExtraGroups({});
  if (::unshare(CLONE_NEWNS) != 0) {
    error_ = std::string("unshare: ") + std::strerror(errno);
  } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(copy_.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
  }
}

void ProcessGroupFile::setExtraGroups(const std::vector<std::pair<std::string, unsigned>>& groups) {
  // Rewritten in place: the mount holds the file, not its name.
  std::ofstream out(copy_, std::ios::trunc);
  // Starting from the machine's text each time makes the groups of an earlier call disappear.
  out << original_;
  for (const auto& [name, gid] : groups) out << name << ":x:" << gid << ":\n";
}

}  // namespace testsupport
