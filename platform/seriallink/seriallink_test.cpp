/*
 * Exercises the simulated serial link through its C functions, with a temporary device root whose
 * files play the part of the hardware. The tests append lines to a link file or write control
 * files, then poll and read the descriptors as a client would. Because a background thread feeds
 * the descriptors, an expected header is awaited with a timeout, while absence is checked with a
 * poll that does not wait.
 */
#include "platform/seriallink/seriallink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ovk/sys/testing/TestSupport.h"

namespace {

class Seriallink : public ::testing::Test {
 protected:
  // Appending an empty string still creates the file, which is how a test makes a link that exists
  // but is silent.
  void append(int channel, const std::string& lines) {
    std::filesystem::create_directories(root.at("/sim/seriallink"));
    std::ofstream(root.at("/sim/seriallink/" + std::to_string(channel)), std::ios::app) << lines;
  }
  void control(int channel, const char* suffix, int error) {
    root.writeFile("/sim/seriallink/" + std::to_string(channel) + suffix, std::to_string(error));
  }
  // The next header, waiting for it as the monitor does; nullopt when none
  // arrives in time (only used where one must arrive).
  static std::optional<std::uint16_t> next(int fd, int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    std::uint16_t header = 0;
    // A failed read also ends in nullopt, so a caller that expects nullopt from a waiting header
    // is testing the read error, not the timeout.
    if (seriallink_read(fd, &header, sizeof header) != 2) return std::nullopt;
    return header;
  }
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  ovk::testing::TempDeviceRoot root;
};

TEST_F(Seriallink, EveryReaderGetsTheCurrentHeaderThenEachAppendedOne) {
  append(0, "0x0834\n2100\n");
  const int first = seriallink_open("/dev/seriallink0", O_RDONLY);
  const int second = seriallink_open("/dev/seriallink0", O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(next(first), 2100);
  EXPECT_EQ(next(second), 2100);
  EXPECT_FALSE(readable(first)) << "only the current header at open";

  // 0 and 0xFFFF are the two ends of the header range; both must pass as ordinary values.
  append(0, "0\n0xFFFF\n");
  for (int fd : {first, second}) {
    EXPECT_EQ(next(fd), 0);
    EXPECT_EQ(next(fd), 0xFFFF);
  }
  EXPECT_EQ(seriallink_close(first), 0);
  EXPECT_EQ(seriallink_close(second), 0);
  EXPECT_EQ(seriallink_close(second), -1) << "closed once";
}

TEST_F(Seriallink, MissingSilentAndFailingLinks) {
  errno = 0;
  EXPECT_EQ(seriallink_open("/dev/seriallink1", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(seriallink_open("/dev/other0", O_RDONLY), -1);

  append(1, "");
  const int silent = seriallink_open("/dev/seriallink1", O_RDONLY);
  ASSERT_GE(silent, 0);
  EXPECT_FALSE(readable(silent));
  append(1, "5\n");
  EXPECT_EQ(next(silent), 5) << "the first header of a silent link arrives";

  control(1, ".read-error", EIO);
  append(1, "6\n");
  // The header 6 makes the descriptor readable, so next gets past its poll and fails in the read.
  ASSERT_TRUE(next(silent, 10000) == std::nullopt);
  errno = 0;
  std::uint16_t header;
  EXPECT_EQ(seriallink_read(silent, &header, 2), -1);
  EXPECT_EQ(errno, EIO);
  // Two reads have failed by now, yet the header is still in the pipe.
  EXPECT_TRUE(readable(silent)) << "a failed read takes nothing";
  seriallink_close(silent);

  control(1, ".open-error", EACCES);
  errno = 0;
  EXPECT_EQ(seriallink_open("/dev/seriallink1", O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(Seriallink, RecordsEveryIoctlAndFailsItOnRequest) {
  append(2, "1\n");
  const int fd = seriallink_open("/dev/seriallink2", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(seriallink_ioctl(fd, 0x40046162, 0), 0);
  control(2, ".ioctl-error", EBUSY);
  errno = 0;
  EXPECT_EQ(seriallink_ioctl(fd, 0x40046162, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  seriallink_close(fd);
  // Two lines are expected although the second request failed, since recording comes before the
  // refusal.
  EXPECT_EQ(root.readFile("/sim/seriallink/2.ioctl"), "0x40046162 0\n0x40046162 0\n");
}

}  // namespace
