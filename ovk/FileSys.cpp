#include "ovk/FileSys.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace ovk {

namespace {

// Where a new content waits beside its file: the template of mkstemp, whose
// X's become letters and digits. GLib's g_file_set_contents, under
// writeToFile, names its staged content the same way.
constexpr const char* kStagingSuffix = ".XXXXXX";
constexpr std::size_t kStagingSuffixLength = 7;

// The name of the file whose staged content `entry` is; empty when it is no
// staged content's name.
std::string stagedFor(const std::string& entry) {
  if (entry.size() <= kStagingSuffixLength) return {};
  const std::size_t dot = entry.size() - kStagingSuffixLength;
  if (entry[dot] != '.') return {};
  const bool random = std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(dot) + 1, entry.end(),
                                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  return random ? entry.substr(0, dot) : std::string();
}

// The rename is durable only once the directory entry is on disk. The new
// content is in place whatever the sync does, so its failure is only
// logged: a caller told "false" would believe the old content still stood.
void syncDirectoryOf(const std::string& path) {
  const std::string directory = FileSys::getDirName(path);
  const int descriptor = ::open(devicePath(directory).c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0 || ::fsync(descriptor) != 0) {
    ovk::log::write(LOG_WARNING, "Could not sync the directory %s\n", directory.c_str());
  }
  if (descriptor >= 0) ::close(descriptor);
}

void logFailedWrite(const std::string& path, const char* reason) {
  const std::string text = "Could not write file " + path + " : " + reason;
  ovk::log::write(LOG_WARNING, "%s\n", text.c_str());
}

// The whole content to the open file, on disk before it is closed.
bool writeWhole(int descriptor, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = ::write(descriptor, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return ::fsync(descriptor) == 0;
}

}  // namespace

bool FileSys::doesFileExist(const std::string& path) {
  std::ifstream stream(devicePath(path));
  return stream.is_open();
}

std::vector<std::string> FileSys::listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(devicePath(path).c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) names.emplace_back(entry->d_name);
  ::closedir(directory);
  return names;
}

std::string FileSys::getDirName(const std::string& path) {
  // dirname may write into its argument, so it works on a private copy.
  std::unique_ptr<char, decltype(&std::free)> copy(::strdup(path.c_str()), &std::free);
  if (copy == nullptr) throw std::bad_alloc();
  const char* directory = ::dirname(copy.get());
  if (directory == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
  return directory;
}

std::optional<std::string> FileSys::readFromFile(const std::string& path) {
  std::ifstream stream(devicePath(path), std::ios::binary);
  if (!stream) return std::nullopt;
  std::string content;
  char chunk[8192];
  while (stream.read(chunk, sizeof chunk) || stream.gcount() > 0) {
    content.append(chunk, static_cast<size_t>(stream.gcount()));
  }
  // A read error (a directory, an I/O error) must not pass for a short file.
  if (stream.bad()) return std::nullopt;
  return content;
}

FileSys::Found FileSys::readRegularFile(const std::string& path, std::string& content) {
  content.clear();
  const int descriptor = ::open(devicePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    // A link (ELOOP) is refused as any file that cannot be opened.
    return errno == ENOENT ? Found::missing : Found::unreadable;
  }
  struct stat status;
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return Found::notRegular;
  }
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(descriptor);
      if (got == 0) return Found::regularFile;
      content.clear();
      return Found::unreadable;
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> FileSys::setAsideUnlessRegular(const std::string& path) {
  const std::string real = devicePath(path);
  struct stat status;
  if (::lstat(real.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return std::string();
  for (int number = 1; number < 1000; ++number) {
    const std::string aside = path + ".aside." + std::to_string(number);
    struct stat taken;
    if (::lstat(devicePath(aside).c_str(), &taken) == 0) continue;
    if (::rename(real.c_str(), devicePath(aside).c_str()) == 0) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

bool FileSys::writeToFile(const std::string& path, const std::string& content, bool logFailure) {
  GError* error = nullptr;
  if (!g_file_set_contents(devicePath(path).c_str(), content.data(), static_cast<gssize>(content.size()),
                           &error)) {
    if (logFailure) logFailedWrite(path, error->message);
    g_error_free(error);
    return false;
  }

  syncDirectoryOf(path);
  return true;
}

int FileSys::openOwnDirectory(const std::string& path) {
  const int descriptor = ::open(devicePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat status;
  if (::fstat(descriptor, &status) != 0 || status.st_uid != ::geteuid()) {
    ::close(descriptor);
    errno = EPERM;
    return -1;
  }
  return descriptor;
}

std::vector<std::string> FileSys::removeStaged(const std::string& directory,
                                               const std::function<bool(const std::string& name)>& written) {
  std::vector<std::string> removed;
  const int descriptor = ::open(devicePath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return removed;
  DIR* entries = ::fdopendir(descriptor);
  if (entries == nullptr) {
    ::close(descriptor);
    return removed;
  }
  std::vector<std::string> staged;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    const std::string file = stagedFor(name);
    if (!file.empty() && written(file)) staged.push_back(name);
  }
  std::sort(staged.begin(), staged.end());
  for (const std::string& name : staged) {
    struct stat status;
    if (::fstatat(descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    if (::unlinkat(descriptor, name.c_str(), 0) == 0) removed.push_back(directory + "/" + name);
  }
  ::closedir(entries);
  return removed;
}

StagedFile::StagedFile(std::string path, const std::string& content) : path_(std::move(path)) {
  // Beside the file, so that the rename replaces it in one step.
  std::string name = devicePath(path_) + kStagingSuffix;
  const int descriptor = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    logFailedWrite(path_, std::strerror(errno));
    return;
  }
  const bool written = writeWhole(descriptor, content);
  const int writeError = errno;
  if (::close(descriptor) != 0 || !written) {
    logFailedWrite(path_, std::strerror(written ? errno : writeError));
    ::unlink(name.c_str());
    return;
  }
  staged_ = std::move(name);
}

StagedFile::~StagedFile() {
  if (isStaged()) ::unlink(staged_.c_str());
}

bool StagedFile::commit() {
  if (!isStaged()) return false;
  if (::rename(staged_.c_str(), devicePath(path_).c_str()) != 0) {
    logFailedWrite(path_, std::strerror(errno));
    return false;
  }
  staged_.clear();
  syncDirectoryOf(path_);
  return true;
}

}  // namespace ovk
