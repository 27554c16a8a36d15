/*
 * Unlinks an interval file by name relative to its opened directory, so a path swapped meanwhile
 * cannot redirect the removal.
 */
#include "counting/state/EventIntervalFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ovk/FileSys.h"

namespace scw {

void removeIntervalFile(const std::string& path, int scenarioId) {
  const std::string directory = ovk::FileSys::getDirName(path);
  const int fd = ovk::FileSys::openOwnDirectory(directory);
  if (fd < 0) {
    // Without the directory there is no file left to remove.
    if (errno == ENOENT) return;
    ovk::log::write(LOG_WARNING, "Failed to remove event interval file of scenario %d: %s\n", scenarioId,
                    std::strerror(errno));
    return;
  }
  // For "/a/b", directory "/a" has size 2, so the name starts at 3.
  const std::string name = path.substr(directory.size() + 1);
  // A file already gone counts as removed.
  if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    ovk::log::write(LOG_WARNING, "Failed to remove event interval file of scenario %d: %s\n", scenarioId,
                    std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace scw
