// Test-only helpers for a simulated device: temporary directories, a
// temporary DEVICE_ROOT, and scoped environment variables.
//
//   ovk::testing::TempDeviceRoot root;            // DEVICE_ROOT=<fresh dir>
//   root.writeFile("/etc/trackmerge/config.json", "{}");
#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovk::testing {

// Root opens and changes any directory while it holds CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH, so a test of what a refused folder does needs a run
// without them. Run by root, reruns the named test ("Suite.Name") in a copy
// of this program without them and says how that went: an empty text when it
// passed, else what it printed. Nothing in any other run (not root, or that
// copy): the caller's own body goes on.
std::optional<std::string> rerunWithoutDacOverride(const std::string& test);

// Sets (or, with null, unsets) an environment variable; restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// While it lives, temporary directories are made on a memory file system
// where there is one (/dev/shm), so that tests syncing many small writes
// spend no disk time. Put it as a base before what makes the directory.
class TempFilesInMemory {
 public:
  TempFilesInMemory();

 private:
  ScopedEnv tmpdir_;
};

// A fresh temporary directory, removed with everything in it on destruction
// (permissions are restored first, so unreadable test files go too).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Relative names of everything below the directory, sorted.
  std::vector<std::string> entries() const { return entriesOf(path_); }
  static std::vector<std::string> entriesOf(const std::filesystem::path& directory);

 private:
  std::filesystem::path path_;
};

// A TempDir that is DEVICE_ROOT while it lives.
class TempDeviceRoot : public TempDir {
 public:
  TempDeviceRoot();

  // Where a system path lies in this tree.
  std::filesystem::path at(const std::string& systemPath) const;
  // Writes a file at a system path, creating its directories.
  void writeFile(const std::string& systemPath, const std::string& content) const;
  // The content of the file at a system path; empty when it cannot be read.
  std::optional<std::string> readFile(const std::string& systemPath) const;

 private:
  ScopedEnv env_;
};

// A file whose reader is held until the test lets it go on: a named pipe at
// the path, whose content goes to the first reader once released. Shows
// whether a call went on while its read was held or waited for that read: a
// read held for long (20 s) gets its content anyway, and release() then
// says so.
//
//   ovk::testing::HeldFile scene(root.at("/sim/scene.jsonl"), text);
//   subscribe();                     // starts the read, must not wait for it
//   EXPECT_TRUE(scene.release());   // false: subscribe waited for the read
class HeldFile {
 public:
  HeldFile(std::filesystem::path path, std::string content);
  // Once the content is handed over: waits for a reader (20 s at most, then
  // reads it itself).
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Lets the read go on. False when it had been held so long that the
  // content was handed over without waiting any longer.
  bool release();

 private:
  void hand();

  std::filesystem::path path_;
  std::string content_;
  std::mutex mutex_;  // guards the three flags
  std::condition_variable changed_;
  bool readerCame_ = false;
  bool released_ = false;
  bool gaveUp_ = false;
  std::thread writer_;
};

// While it lives, this process has no descriptor left: the soft limit is
// lowered to its highest open descriptor and every free one below is taken.
// exhausted() is false where the limit could not be lowered.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft();
  ~NoDescriptorLeft();
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

}  // namespace ovk::testing
