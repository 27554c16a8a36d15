#include "ovk/DirectoryPruning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace ovk {
namespace {

// Takes over the descriptor.
void removeFilesIn(int directoryFd, const std::string& directory, const std::set<std::string>& keep) {
  DIR* dir = fdopendir(directoryFd);
  if (!dir) {
    close(directoryFd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    if (keep.count(path)) continue;
    struct stat status;
    if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
      continue;
    log::write(LOG_INFO, "Remove file %s\n", path.c_str());
    if (unlinkat(dirfd(dir), name.c_str(), 0) != 0)
      log::write(LOG_WARNING, "Could not remove file %s: %s\n", path.c_str(), std::strerror(errno));
  }
  closedir(dir);
}

}  // namespace

PruneResult pruneDirectory(const std::string& directory, const std::set<std::string>& keep, PruneCheck check) {
  // Without following a link when the owner is checked, so that the
  // directory pruned is the one checked.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (check == PruneCheck::OwnedRealDirectory ? O_NOFOLLOW : 0);
  const int fd = open(devicePath(directory).c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT || check == PruneCheck::None) return {PruneResult::Missing};
    return {PruneResult::NotADirectory, errno};
  }
  if (check == PruneCheck::OwnedRealDirectory) {
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid()) {
      close(fd);
      return {PruneResult::NotOwned};
    }
  }
  removeFilesIn(fd, directory, keep);
  return {PruneResult::Pruned};
}

}  // namespace ovk
