#include "ovk/DirectoryPruning.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ovk/FileSys.h"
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
  int fd = -1;
  if (check == PruneCheck::OwnedRealDirectory) {
    // Without following a link, so that the directory pruned is the one checked.
    fd = FileSys::openOwnDirectory(directory);
    if (fd < 0) {
      if (errno == ENOENT) return {PruneResult::Missing};
      if (errno == EPERM) return {PruneResult::NotOwned};
      return {PruneResult::NotADirectory, errno};
    }
  } else {
    fd = open(devicePath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {PruneResult::Missing};
  }
  removeFilesIn(fd, directory, keep);
  return {PruneResult::Pruned};
}

}  // namespace ovk
