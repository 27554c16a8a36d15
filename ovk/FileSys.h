// Whole-file and directory helpers over the device's file system.
//
// Paths are the system's absolute paths; they are moved under $DEVICE_ROOT
// where a file is opened (see ovk/sys/DevicePath.h), while log lines name
// them as given. Failures are reported by the result; only writeToFile logs.
//
//   if (auto text = ovk::FileSys::readFromFile(path)) use(*text);
//   ovk::FileSys::writeToFile(path, text);  // old or new content, never a mix
//   ovk::StagedFile staged(path, text);     // the same in two steps:
//   if (staged.isStaged() && ready()) staged.commit();
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovk {

class FileSys {
 public:
  FileSys() = delete;

  // True when the path opens for reading (a readable directory counts).
  static bool doesFileExist(const std::string& path);

  // Every entry name, "." and ".." included, in the order the system yields
  // them; empty when the directory cannot be opened.
  static std::vector<std::string> listDirectory(const std::string& path);

  // The POSIX dirname of the path: "/a/b/c" gives "/a/b", "file" gives ".".
  static std::string getDirName(const std::string& path);

  // The whole content, byte for byte; no value when the file cannot be
  // opened or read (a directory cannot be read).
  static std::optional<std::string> readFromFile(const std::string& path);

  // What readRegularFile found at a path.
  enum class Found { regularFile, missing, notRegular, unreadable };
  // The whole content of a regular file, opened without blocking and never
  // through a link: a FIFO or a device put in its place is not waited on,
  // and a link is not followed (it cannot be read). The content is set only
  // for a regular file.
  static Found readRegularFile(const std::string& path, std::string& content);

  // Moves what is at the path aside when it is not a regular file (a
  // directory, a FIFO, a device, a link), so that a file can be written
  // there: to the path followed by ".aside.N", the first N not taken. The
  // new path, empty when nothing had to move; nothing when the move failed.
  static std::optional<std::string> setAsideUnlessRegular(const std::string& path);

  // Replaces the file atomically (temporary file and rename), then syncs its
  // directory so that the rename survives a power cut. False, with a warning
  // logged, exactly when the old file is left whole: the write failed. A
  // directory that cannot be synced (one that can be written but not read)
  // is logged, and the new content, in place, answers true. logFailure
  // false: a failed write is not logged (a writer that tries again logs a
  // spell of failures once).
  static bool writeToFile(const std::string& path, const std::string& content, bool logFailure = true);

  // Opens a directory that others must not be able to redirect: a real
  // directory (its last component not a symbolic link) owned by the process's
  // effective user. Work on the files inside through the descriptor (openat,
  // unlinkat), so that what was checked is what is used.
  // The descriptor (read-only, close-on-exec), or -1 with errno set: ENOENT
  // when missing, ELOOP or ENOTDIR when a link or not a directory, EPERM when
  // it belongs to another user.
  //   int fd = ovk::FileSys::openOwnDirectory("/tmp/object_counting_interval");
  static int openOwnDirectory(const std::string& path);

  // Removes from the directory what writes cut short (the process ended
  // between writing the new content beside a file and putting it in place)
  // left there: the regular files named as writeToFile and StagedFile name a
  // staged content, the file's name followed by "." and six letters or
  // digits, for the file names that `written` accepts. Nothing else is
  // touched. The paths removed, in name order.
  static std::vector<std::string> removeStaged(const std::string& directory,
                                               const std::function<bool(const std::string& name)>& written);
};

// writeToFile in two steps, for a write that must take effect at one moment
// with something else: the new content is written whole and synced beside
// the file first, and put in its place (rename, then the directory synced)
// only by commit. Until then, and when it is dropped, the file stays as it
// was, also across a crash. Failures are logged as writeToFile logs them.
class StagedFile {
 public:
  // Nothing is staged when the content cannot be written (a full disk, a
  // folder that refuses it).
  StagedFile(std::string path, const std::string& content);
  // Drops what was staged and not committed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  bool isStaged() const { return !staged_.empty(); }
  // False when nothing is staged or the rename fails; the file then stays
  // as it was.
  bool commit();

 private:
  std::string path_;
  std::string staged_;  // where the content waits, under the device root
};

}  // namespace ovk
