#include "trackmerge/outputs/SdcardOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/SystemHelpers.h"
#include "trackmerge/outputs/SceneDescription.h"

namespace trackmerge {

const char* const SdcardOutputAdapter::kMountPoint = "/var/spool/storage/areas/SD_DISK/";
const char* const SdcardOutputAdapter::kLogDirectory = "/var/spool/storage/areas/SD_DISK/root/trackmerge/";

namespace {

const char* const kLogExtension = ".json";
// The components of the log directory below the mount point.
const char* const kLogDirectoryComponents[] = {"root", "trackmerge"};

std::optional<std::uint64_t> queryFreeSpace(const std::string& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_frsize);
}

// The log directory, reached from the mount point without following a
// symbolic link below it; empty when a component is missing or is anything
// but a directory.
std::optional<UniqueFd> openLogDirectory() {
  const int mountPoint =
      ::open(ovk::devicePath(SdcardOutputAdapter::kMountPoint).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mountPoint < 0) return std::nullopt;
  UniqueFd directory(mountPoint);
  for (const char* component : kLogDirectoryComponents) {
    const int next = ::openat(directory.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    directory = UniqueFd(next);
  }
  return directory;
}

// The hour's file in the log directory for appending, created when missing;
// -1 unless it is a regular file. A FIFO neither blocks the open nor is kept.
int openHourFile(const std::string& fileName) {
  std::optional<UniqueFd> directory = openLogDirectory();
  if (!directory) return -1;
  const int fd = ::openat(directory->get(), fileName.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

SdcardOutputAdapter::SdcardOutputAdapter(bool sendTopNAlternatives)
    : SdcardOutputAdapter(sendTopNAlternatives, queryFreeSpace) {}

SdcardOutputAdapter::SdcardOutputAdapter(bool sendTopNAlternatives, FreeSpaceQuery freeSpace)
    : sendTopNAlternatives(sendTopNAlternatives), freeSpace(std::move(freeSpace)) {}

SdcardOutputAdapter::~SdcardOutputAdapter() { closeLogFile(); }

void SdcardOutputAdapter::receive(const std::shared_ptr<Message>& message) {
  if (const auto* fused = dynamic_cast<const FusedSceneMessage*>(message.get())) {
    if (enabled && fused->getScene().channel == 1) writeScene(fused->getScene());
    return;
  }
  if (enabled || !dynamic_cast<const TickMessage*>(message.get())) return;
  enabled = openLogDirectory().has_value();
  if (!enabled) return;
  ovk::log::write(LOG_INFO, "Analytics metadata logging enabled. Writing to %s\n", kLogDirectory);
  sendStart(1);
}

void SdcardOutputAdapter::writeScene(const FusedScene& scene) {
  const std::string time = toIso8601String(scene.timestamp);
  const std::string name = kLogDirectory + time.substr(0, time.find(':')) + kLogExtension;
  if (name != currentFileName) {
    openLogFile(name);
    // Kept even when the open failed: the file is tried again only for the next hour.
    currentFileName = name;
  }
  if (logFile) *logFile << toScenedescriptionJson(scene, sendTopNAlternatives);
}

void SdcardOutputAdapter::openLogFile(const std::string& path) {
  closeLogFile();
  const std::optional<std::uint64_t> available = freeSpace(ovk::devicePath(kMountPoint));
  if (!available || *available <= kMinimumFreeSpace) {
    ovk::log::write(LOG_WARNING, "Free space is less than %llu bytes on sd-card, won't log analytics metadata\n",
                    static_cast<unsigned long long>(kMinimumFreeSpace));
    return;
  }
  const int fd = openHourFile(path.substr(path.rfind('/') + 1));
  if (fd < 0) {
    ovk::log::write(LOG_WARNING, "Unable to open %s for logging analytics metadata.\n", path.c_str());
    return;
  }
  logBuffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
  if (!logBuffer->is_open()) {
    logBuffer.reset();
    ::close(fd);
    ovk::log::write(LOG_WARNING, "Unable to open %s for logging analytics metadata.\n", path.c_str());
    return;
  }
  // The buffer owns the descriptor from here on.
  logFile = std::make_unique<std::ostream>(logBuffer.get());
}

void SdcardOutputAdapter::closeLogFile() {
  logFile.reset();
  logBuffer.reset();  // writes out what is buffered and closes the file
}

}  // namespace trackmerge
