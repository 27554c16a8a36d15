#include "counting/history/HistoryFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ovk/FileSys.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw::internal {
namespace {

const std::string resource = "Object counting history file";
const std::string createDirectoryFailed = "Failed to create directory.";
const std::string mapFailed = "Failed to map file.";
const std::string openFailed = "Failed to open history file.";
const std::string formatMismatch = "History file does not match expected format.";
const std::string otherSetup = "History file belongs to an earlier setup of its scenario.";

const std::string temporarySuffix = ".tmp";

void (*creationProbe)(CreationStep) = nullptr;

void probe([[maybe_unused]] CreationStep step) {
#ifdef SW_TEST_HOOKS
  if (creationProbe) creationProbe(step);
#endif
}

[[noreturn]] void fail(const std::string& reason) { throw ResourceNotAccessibleException(resource, reason); }

// Closes its descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The file's directory and its name in it.
struct Location {
  std::string directory;
  std::string name;
};

Location locate(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {ovk::FileSys::getDirName(path), path.substr(slash + 1)};
}

// The entries' length, or nothing when the file could not be addressed.
bool entriesLength(const HistoryShape& shape, std::uint32_t pageSize, std::size_t& length) {
  const std::uint64_t wanted = std::uint64_t{shape.bucketCount} * shape.entrySize;
  const std::uint64_t offsetLimit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (wanted > std::numeric_limits<std::size_t>::max() || wanted > offsetLimit - pageSize) return false;
  length = static_cast<std::size_t>(wanted);
  return true;
}

bool writeAll(int fd, const void* data, std::size_t length, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t written = ::pwrite(fd, bytes, length, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

// The setup the file names; 0 when it names none or cannot be read.
std::uint32_t storedSetupToken(int fd) {
  std::uint32_t token = 0;
  if (::pread(fd, &token, sizeof token, setupTokenOffset) != static_cast<ssize_t>(sizeof token)) return 0;
  return token;
}

// True when the file's first 16 bytes carry the expected page size and
// version. A file too short to hold them does not match (and is not read).
bool headerMatches(int fd, const std::string& path, std::uint32_t pageSize) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  CrosslineCountingHistoryHeader stored;
  if (status.st_size < static_cast<off_t>(sizeof stored)) return false;
  if (::pread(fd, &stored, sizeof stored, 0) != static_cast<ssize_t>(sizeof stored)) return false;
  if (stored.version != historyFileVersion) {
    ovk::log::write(LOG_WARNING, "Version (%d) mismatch in history file %s, creating a new history file.\n",
                    static_cast<int>(stored.version), path.c_str());
    return false;
  }
  if (stored.pageSize != pageSize) {
    ovk::log::write(LOG_WARNING, "Page size mismatch in history file %s, creating a new history file.\n",
                    path.c_str());
    return false;
  }
  return true;
}

std::uint64_t expectedFileSize(const HistoryShape& shape, std::uint32_t pageSize) {
  return pageSize + std::uint64_t{shape.bucketCount} * shape.entrySize;
}

// True when the file was invalid and has been removed.
bool removeInvalidHistoryFile(int fd, int directoryFd, const Location& where, const std::string& path,
                              const HistoryShape& shape, std::uint32_t pageSize) {
  struct stat status;
  if (headerMatches(fd, path, pageSize) && ::fstat(fd, &status) == 0) {
    const std::uint64_t expected = expectedFileSize(shape, pageSize);
    if (static_cast<std::uint64_t>(status.st_size) == expected) return false;
    ovk::log::write(LOG_ERR, "Found a history file with size %lu while %lu was expected.\n",
                    static_cast<unsigned long>(status.st_size), static_cast<unsigned long>(expected));
  }
  ovk::log::write(LOG_INFO, "Removing invalid history file.\n");
  ::unlinkat(directoryFd, where.name.c_str(), 0);
  return true;
}

// Says why a file that is there is left alone: the open error, its owner and mode.
void keepUnwritableFile(int directoryFd, const Location& where, const std::string& path, int openError) {
  struct stat status;
  if (::fstatat(directoryFd, where.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    ovk::log::write(LOG_ERR, "History file %s cannot be opened for writing (%s; owner %u, mode %04o): it is kept as it is.\n",
                    path.c_str(), std::strerror(openError), static_cast<unsigned>(status.st_uid),
                    static_cast<unsigned>(status.st_mode & 07777));
  } else {
    ovk::log::write(LOG_ERR, "History file %s cannot be opened for writing (%s): it is kept as it is.\n", path.c_str(),
                    std::strerror(openError));
  }
}

// Writes a new file under the temporary name and renames it into place; the
// descriptor stays open on the new file. A failed write removes the temporary.
Descriptor createHistoryFile(int directoryFd, const Location& where, const void* header,
                             const HistoryShape& shape, std::uint32_t pageSize, std::size_t entriesLength,
                             std::uint32_t setupToken) {
  const std::string temporary = where.name + temporarySuffix;
  ::unlinkat(directoryFd, temporary.c_str(), 0);  // left over from an interrupted creation
  // Default mode of a new file, reduced by the umask.
  Descriptor fd(::openat(directoryFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) fail(mapFailed);
  probe(CreationStep::opened);

  bool written = writeAll(fd.get(), header, shape.headerSize, 0);
  if (written && setupToken != 0)
    written = writeAll(fd.get(), &setupToken, sizeof setupToken, setupTokenOffset);
  if (written) probe(CreationStep::headerWritten);
  // The gap up to the page size stays a hole; the entries are zeros.
  static const unsigned char zeros[4096] = {};
  const std::size_t half = entriesLength / 2;
  std::size_t done = 0;
  bool halfReported = false;
  while (written && done < entriesLength) {
    const std::size_t chunk = std::min(sizeof zeros, entriesLength - done);
    written = writeAll(fd.get(), zeros, chunk, static_cast<off_t>(pageSize + done));
    done += chunk;
    if (written && !halfReported && done >= half) {
      halfReported = true;
      probe(CreationStep::entriesHalfWritten);
    }
  }
  if (written) written = ::fsync(fd.get()) == 0;
  if (written) probe(CreationStep::beforeRename);
  if (!written || ::renameat(directoryFd, temporary.c_str(), directoryFd, where.name.c_str()) != 0) {
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    fail(mapFailed);
  }
  return fd;
}

// Empties a file of another setup where it stands: header and entries as a
// new file has them, synced, and only then the setup's token, so that a
// file cut short on the way is still the other setup's, never read as this
// one's. Writes over what the file holds, taking no new room.
bool renewInPlace(int fd, const void* header, const HistoryShape& shape, std::uint32_t pageSize,
                  std::size_t entriesLength, std::uint32_t setupToken) {
  static const unsigned char zeros[4096] = {};
  bool written = writeAll(fd, header, shape.headerSize, 0);
  for (std::size_t done = 0; written && done < entriesLength; done += sizeof zeros) {
    written = writeAll(fd, zeros, std::min(sizeof zeros, entriesLength - done),
                       static_cast<off_t>(pageSize + done));
  }
  written = written && ::fsync(fd) == 0;
  written = written && writeAll(fd, &setupToken, sizeof setupToken, setupTokenOffset) && ::fsync(fd) == 0;
  return written;
}

// Maps the entries and the header of a file at least as long as its kind.
HistoryMapping mapRegions(int fd, const HistoryShape& shape, std::uint32_t pageSize, std::size_t length, int protection) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < expectedFileSize(shape, pageSize))
    fail(mapFailed);
  HistoryMapping mapping;
  void* entries = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(pageSize));
  if (entries == MAP_FAILED) fail(mapFailed);
  void* header = ::mmap(nullptr, shape.headerSize, protection, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) {
    ::munmap(entries, length);
    fail(mapFailed);
  }
  mapping.entries = entries;
  mapping.entriesLength = length;
  mapping.header = header;
  mapping.headerLength = shape.headerSize;
  return mapping;
}

}  // namespace

void checkBucketParameters(bool longTerm, unsigned int bucketCount, unsigned int bucketSeconds) {
  if (longTerm && (bucketCount == 2 || bucketSeconds == 60))
    throw std::invalid_argument(
        "InternalCrosslineCountingEntry and InternalOccupancyInAreaEntry cannot have bucket size nor number "
        "of "
        "buckets matching that of the internal event interval object counting entries");
  // Every time is divided by the bucket length.
  if (bucketSeconds == 0) throw std::invalid_argument("The bucket length of a history file cannot be 0 seconds");
}

std::uint32_t currentPageSize() { return static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)); }

HistoryMapping openForWriting(const std::string& path, const void* header, const HistoryShape& shape,
                              const ScenarioSetup& setup) {
  const Location where = locate(path);
  // The directory must be ours: the interval files live in a world-writable place.
  Descriptor directory(ovk::FileSys::openOwnDirectory(where.directory));
  if (!directory && errno == ENOENT) {
    if (::mkdir(ovk::devicePath(where.directory).c_str(), 0777) != 0 && errno != EEXIST) fail(createDirectoryFailed);
    directory.reset(ovk::FileSys::openOwnDirectory(where.directory));
  }
  if (!directory) fail(createDirectoryFailed);

  const std::uint32_t pageSize = currentPageSize();
  std::size_t length = 0;
  if (!entriesLength(shape, pageSize, length)) fail(mapFailed);

  Descriptor fd(::openat(directory.get(), where.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A file that is there but cannot be opened for writing is kept unless the
  // format check finds it invalid: replacing it would lose its counts.
  if (!fd && errno != ENOENT && errno != ELOOP) {
    const int openError = errno;
    Descriptor readable(::openat(directory.get(), where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!readable || !removeInvalidHistoryFile(readable.get(), directory.get(), where, path, shape, pageSize)) {
      keepUnwritableFile(directory.get(), where, path, openError);
      fail(mapFailed);
    }
  }
  if (fd && removeInvalidHistoryFile(fd.get(), directory.get(), where, path, shape, pageSize)) fd.reset();
  if (fd) {
    const std::uint32_t stored = storedSetupToken(fd.get());
    if (!setup.owns(stored)) {
      // Another setup's past: replaced whole, so that no reader takes it for
      // this one's. A folder that takes no new file may still let this one
      // be written: it is then made anew in place. Where neither can be
      // done it stays as it is, readers refuse it, and the caller's retry
      // says nothing more of it.
      try {
        fd = createHistoryFile(directory.get(), where, header, shape, pageSize, length, setup.token);
      } catch (const ResourceNotAccessibleException&) {
        if (!renewInPlace(fd.get(), header, shape, pageSize, length, setup.token)) throw;
      }
      ovk::log::write(LOG_INFO, "History file %s belonged to an earlier setup of its scenario: made anew.\n",
                      path.c_str());
    } else if (stored != setup.token && setup.token != 0) {
      // A file from before setups were recorded becomes this setup's. The
      // first page is already on disk, so this takes no room.
      const std::uint32_t token = setup.token;
      writeAll(fd.get(), &token, sizeof token, setupTokenOffset);
    }
  }
  if (!fd) fd = createHistoryFile(directory.get(), where, header, shape, pageSize, length, setup.token);
  return mapRegions(fd.get(), shape, pageSize, length, PROT_READ | PROT_WRITE);
}

HistoryMapping openForReading(const std::string& path, const HistoryShape& shape,
                              const ScenarioSetup& setup) {
  const Location where = locate(path);
  Descriptor directory(ovk::FileSys::openOwnDirectory(where.directory));
  if (!directory) fail(openFailed);
  // Read only, so that a file is read where it cannot be written; without
  // blocking, as a FIFO put in its place would wait for a writer.
  Descriptor fd(::openat(directory.get(), where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fail(openFailed);

  const std::uint32_t pageSize = currentPageSize();
  std::size_t length = 0;
  if (!entriesLength(shape, pageSize, length)) fail(mapFailed);
  if (!headerMatches(fd.get(), path, pageSize)) fail(formatMismatch);
  // A file shorter than its kind (one being recreated, say) is refused; a longer one is read.
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 ||
      static_cast<std::uint64_t>(status.st_size) < expectedFileSize(shape, pageSize))
    fail(formatMismatch);
  if (!setup.owns(storedSetupToken(fd.get()))) fail(otherSetup);
  return mapRegions(fd.get(), shape, pageSize, length, PROT_READ);
}

void unmap(HistoryMapping& mapping, bool flush) {
  if (mapping.entries) {
    if (flush) ::msync(mapping.entries, mapping.entriesLength, MS_SYNC);
    ::munmap(mapping.entries, mapping.entriesLength);
  }
  if (mapping.header) {
    if (flush) ::msync(mapping.header, mapping.headerLength, MS_SYNC);
    ::munmap(mapping.header, mapping.headerLength);
  }
  mapping = HistoryMapping();
}

MappedFile::MappedFile(HistoryMapping mapping, unsigned int bucketCount, unsigned int bucketSeconds,
                       bool flushOnRelease)
    : mapping_(mapping),
      entryCount_(bucketCount),
      bucketCount_(bucketCount),
      bucketSeconds_(bucketSeconds),
      flushOnRelease_(flushOnRelease) {}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, HistoryMapping())),
      entryCount_(std::exchange(other.entryCount_, 0)),
      bucketCount_(std::exchange(other.bucketCount_, 0)),
      bucketSeconds_(std::exchange(other.bucketSeconds_, 0)),
      flushOnRelease_(other.flushOnRelease_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  release();
  mapping_ = std::exchange(other.mapping_, HistoryMapping());
  entryCount_ = std::exchange(other.entryCount_, 0);
  bucketCount_ = std::exchange(other.bucketCount_, 0);
  bucketSeconds_ = std::exchange(other.bucketSeconds_, 0);
  flushOnRelease_ = other.flushOnRelease_;
  return *this;
}

void setCreationProbeForTest(void (*function)(CreationStep)) { creationProbe = function; }

bool creationProbesCompiledInForTest() {
#ifdef SW_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::string temporaryPathOf(const std::string& path) { return path + temporarySuffix; }

}  // namespace scw::internal

namespace scw {

std::optional<std::uint32_t> setupNamedByHistoryFile(const std::string& path) {
  const internal::Location where = internal::locate(path);
  internal::Descriptor directory(ovk::FileSys::openOwnDirectory(where.directory));
  if (!directory) return std::nullopt;
  internal::Descriptor fd(
      ::openat(directory.get(), where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return internal::storedSetupToken(fd.get());
}

}  // namespace scw
