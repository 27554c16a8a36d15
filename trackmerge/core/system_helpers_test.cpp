/*
 * Checks the system helpers against the real file system, descriptor table and group database, and
 * the time conversions against both a manual and the real clock. File tests work in a temporary
 * directory and compare contents, log lines and exception texts. Descriptor tests keep the raw
 * numbers and ask the kernel whether they are still open. The write failure is provoked in a
 * forked child, which reports back through its exit code.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The listing itself holds a descriptor that is counted too, so only the difference between two
// calls means something.
int openDescriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Catches only std::runtime_error; other exceptions escape and fail the test. The fixed text makes
// a missing throw show up in the comparison.
std::string thrownText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST(AtomicFileWriter, ReplacesTheTargetOnlyOnCommit) {
  ovk::testing::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  std::ofstream(path) << "old";
  {
    // The block ends without a commit, so the destructor has to discard the new text.
    AtomicFileWriter writer(path, 0600);
    writer.write("new");
    EXPECT_EQ(readFile(path), "old");
  }
  EXPECT_EQ(readFile(path), "old");  // destroyed without commit
  AtomicFileWriter writer(path, 0640);
  writer.write(std::string("new content"));
  EXPECT_TRUE(writer.commit());
  EXPECT_EQ(readFile(path), "new content");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // A second commit throws instead of returning false.
  EXPECT_EQ(thrownText([&] { writer.commit(); }), "Cannot close already closed file.");
  EXPECT_EQ(thrownText([&] { AtomicFileWriter(dir.path() / "missing" / "file", 0600); }),
            "Failed to open file for writing.");
}

// A write cut short by the file-size limit: the target stays whole and no
// descriptor is left open. In a child, so the limit stays there.
TEST(AtomicFileWriter, AFailedWriteLeavesTheTargetWholeAndNoDescriptorOpen) {
  ovk::testing::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  const std::string old = "the old content";
  std::ofstream(path) << old;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default, writing past the limit kills the process with this signal. Ignored, the write
    // fails with an error that the writer can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 8 bytes and the text below has 64, so the write cannot complete. The old
    // content is longer than 8 bytes but was written before the limit applied.
    const rlimit limit{8, 8};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const int before = openDescriptors();
    std::string text;
    try {
      // Declared inside the try block, so the writer is destroyed before the descriptors are
      // counted again.
      AtomicFileWriter writer(path, 0600);
      writer.write(std::string(64, 'x'));
      writer.commit();
    } catch (const std::runtime_error& error) {
      text = error.what();
    }
    // _exit ends the child without running the exit handlers and the rest of the test run it
    // inherited from its parent.
    _exit(text == "Failed to write to file." && openDescriptors() == before ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so that case is ruled out before reading one.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: wrong error or a descriptor left open";
  EXPECT_EQ(readFile(path), old);
}

TEST(UniqueFd, OwnsOneDescriptor) {
  // The constructor puts the text of errno into its message, so errno is set to a known value
  // first.
  errno = EMFILE;
  EXPECT_EQ(thrownText([] { UniqueFd bad(-1); }), std::string("Bad FD -1 supplied: ") + std::strerror(EMFILE));

  UniqueFd first(eventfd(0, EFD_CLOEXEC));
  UniqueFd second(eventfd(0, EFD_CLOEXEC));
  // The numbers are kept because after the moves the objects no longer tell which descriptor they
  // held.
  const int held = second.get();
  const int moved = first.get();
  second = std::move(first);  // closes what second held
  EXPECT_EQ(second.get(), moved);
  EXPECT_EQ(first.get(), -1);
  // F_GETFD fails on a closed descriptor. Nothing is opened in between, so the number cannot have
  // been reused.
  EXPECT_EQ(fcntl(held, F_GETFD), -1);
  UniqueFd third(std::move(second));
  EXPECT_EQ(third.get(), moved);
  EXPECT_NE(fcntl(moved, F_GETFD), -1);
}

TEST(UniqueFd, LogsAFailedClose) {
  ovk::log::CaptureForTest log;
  {
    // The block ends before the log is read, because the line comes from the destructor.
    UniqueFd fd(eventfd(0, EFD_CLOEXEC));
    close(fd.get());  // now closing it fails
  }
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_ERR, std::string("Close error: ") + std::strerror(EBADF) + "\n"}}));
}

TEST(SetGroupAndPermissions, ChangeThePathOrLogWhy) {
  ovk::testing::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  std::ofstream(path) << "x";
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ovk::log::CaptureForTest log;
  EXPECT_FALSE(setGroup(path, "no-such-group-here"));
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 tests for a prefix; the reason that follows is left open.
  EXPECT_EQ(log.lines()[0].text.rfind("Error getting group from name: ", 0), 0u);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // An unprivileged owner may give a file only to a group the process belongs to, so its own group
  // is used.
  const group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(setGroup(path, own->gr_name));
  EXPECT_TRUE(setPermissions(path, 0640));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // st_mode also holds the file type; the mask keeps just the permission and special bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  log.clear();
  EXPECT_FALSE(setPermissions((dir.path() / "missing").string(), 0600));
  // The group name is valid here, so the error logged is that of the missing path and not of the
  // name lookup.
  EXPECT_FALSE(setGroup((dir.path() / "missing").string(), own->gr_name));
  const std::string why = std::strerror(ENOENT);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_ERR, "Error setting permissions: " + why + "\n"},
                                                      {LOG_ERR, "Error setting group: " + why + "\n"}}));
}

int64_t microseconds(std::chrono::nanoseconds sinceEpoch) {
  return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

TEST(TimeConversions, WallClockTextOfSteadyTimes) {
  ovk::clock::ManualClockForTest clock;
  // 2026-12-14T15:00:00Z
  clock.setSystemTime(ovk::clock::SystemTime(std::chrono::seconds(1797260400)));
  // The manual clock stands still, so this steady reading corresponds exactly to the system time
  // set above.
  const int64_t steadyNow = microseconds(clock.steadyNow().time_since_epoch());
  struct Case {
    int64_t offset;
    const char* text;
  };
  // A whole second prints no fraction, others print six digits. An offset of -1 microsecond
  // borrows from the second and gives 14:59:59.999999; the last case moves on by one day and 7
  // microseconds.
  const Case cases[] = {
      {0, "2026-12-14T15:00:00Z"},
      {250000, "2026-12-14T15:00:00.250000Z"},
      {-1, "2026-12-14T14:59:59.999999Z"},
      {86400LL * 1000000 + 7, "2026-12-15T15:00:00.000007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(toIso8601String(steadyNow + c.offset), c.text) << c.offset;

  const int64_t systemNow = microseconds(clock.systemNow().time_since_epoch());
  // Both conversions shift by the distance between the two clocks, so an offset of 5 microseconds
  // comes through unchanged.
  EXPECT_EQ(systemToSteadyTime(systemNow - 5), steadyNow - 5);
  EXPECT_EQ(steadyToSystemTime(steadyNow + 5), systemNow + 5);
}

TEST(TimeConversions, TheRealSteadyNowIsTheCurrentUtcTime) {
  const auto steadyNow = microseconds(std::chrono::steady_clock::now().time_since_epoch());
  const std::string text = toIso8601String(steadyNow);
  // The fraction is optional because a time on a whole second is printed without one.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)"))) << text;
  const std::time_t now = std::time(nullptr);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M", std::gmtime(&now));
  // The minute may turn between the two readings.
  const std::time_t later = now + 1;
  char expectedLater[32];
  std::strftime(expectedLater, sizeof expectedLater, "%Y-%m-%dT%H:%M", std::gmtime(&later));
  EXPECT_TRUE(text.rfind(expected, 0) == 0 || text.rfind(expectedLater, 0) == 0) << text;
}

}  // namespace

}  // namespace trackmerge
