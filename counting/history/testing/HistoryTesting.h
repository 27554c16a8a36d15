// Shared pieces of the history tests: a simulated device tree with the
// history directories' parents in place, UTC times and the four kinds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/constants/Constants.h"
#include "counting/history/HistoryReader.h"
#include "counting/history/HistoryWriter.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw::testing {

namespace fs = std::filesystem;

inline boost::posix_time::ptime utc(std::uint32_t seconds, std::uint32_t milliseconds = 0) {
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::seconds(seconds) +
         boost::posix_time::milliseconds(milliseconds);
}

inline std::string contentOf(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// True when the process maps something of this file.
inline bool isMapped(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path.filename().string()) != std::string::npos) return true;
  return false;
}

constexpr unsigned int longTermBuckets = 3360;
constexpr unsigned int longTermSeconds = 900;
constexpr unsigned int intervalBuckets = 2;
constexpr unsigned int intervalSeconds = 60;

// A device tree in which the directories above the history directories exist.
class HistoryTree : public ::testing::Test {
 protected:
  HistoryTree() {
    fs::create_directories(root.at(localDataPath));
    fs::create_directories(root.at("/tmp"));
  }

  fs::path real(const std::string& systemPath) const { return root.at(systemPath); }
  static std::uint32_t pageSize() { return static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)); }

  ovk::testing::TempDeviceRoot root;
};

}  // namespace scw::testing
