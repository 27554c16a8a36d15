// Test-only helpers for a simulated device: temporary directories, a
// temporary DEVICE_ROOT, and scoped environment variables.
//
//   ovk::testing::TempDeviceRoot root;            // DEVICE_ROOT=<fresh dir>
//   root.writeFile("/etc/trackmerge/config.json", "{}");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovk::testing {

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

}  // namespace ovk::testing
