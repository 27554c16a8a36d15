/*
 * Clears a directory of the files missing from a keep set. pruneDirectory obtains a descriptor, by
 * the ownership check or a plain open, and hands it to removeFilesIn, which closes it on each
 * path. Removal goes by name relative to that descriptor, while the keep set, the log and
 * notRemoved use the system path. A caller can pass the paths in notRemoved to removePrunedFile
 * later.
 */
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

// The outcome of one removal, logged; a file already gone is removed.
bool logRemoval(const std::string& path, int result) {
  // errno belongs to the removal just made, so no other call may come between the two.
  if (result == 0 || errno == ENOENT) return true;
  log::write(LOG_WARNING, "Could not remove file %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

// Takes over the descriptor.
void removeFilesIn(int directoryFd, const std::string& directory, const std::set<std::string>& keep,
                   std::vector<std::string>* notRemoved) {
  DIR* dir = fdopendir(directoryFd);
  if (!dir) {
    close(directoryFd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    // Compared as text: the directory must be spelled as in the keep set, without a trailing
    // slash.
    if (keep.count(path)) continue;
    struct stat status;
    // Links are not followed, so a link to a directory is itself removed.
    if (fstatat(dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
      continue;
    log::write(LOG_INFO, "Remove file %s\n", path.c_str());
    if (!logRemoval(path, unlinkat(dirfd(dir), name.c_str(), 0)) && notRemoved) notRemoved->push_back(path);
  }
  // Closes the descriptor as well.
  closedir(dir);
}

}  // namespace

PruneResult pruneDirectory(const std::string& directory, const std::set<std::string>& keep, PruneCheck check,
                           std::vector<std::string>* notRemoved) {
  int fd = -1;
  if (check == PruneCheck::OwnedRealDirectory) {
    // Without following a link, so that the directory pruned is the one checked.
    fd = FileSys::openOwnDirectory(directory);
    if (fd < 0) {
      // openOwnDirectory sets EPERM itself when the owner differs.
      if (errno == ENOENT) return {PruneResult::Missing};
      if (errno == EPERM) return {PruneResult::NotOwned};
      return {PruneResult::NotADirectory, errno};
    }
  } else {
    fd = open(devicePath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT ? PruneResult::Missing : PruneResult::NotADirectory, errno};
  }
  removeFilesIn(fd, directory, keep, notRemoved);
  return {PruneResult::Pruned};
}

bool removePrunedFile(const std::string& path, bool logFailure) {
  if (logFailure) {
    log::write(LOG_INFO, "Remove file %s\n", path.c_str());
    return logRemoval(path, unlink(devicePath(path).c_str()));
  }
  // Silent on failure, since the first attempt already logged it.
  if (unlink(devicePath(path).c_str()) != 0 && errno != ENOENT) return false;
  log::write(LOG_INFO, "Remove file %s\n", path.c_str());
  return true;
}

}  // namespace ovk
