/*
 * Checks colours, sizes, number and text helpers, the clock, whole-file operations and directory
 * pruning, mostly by running a table of cases through one loop that prints the failing input. The
 * file and pruning tests work under a temporary device root: they pass system paths to the code
 * under test and look at the real files behind them. Where logging is part of the contract, a
 * capture object counts the lines written during its life. One test forks a writer and kills it in
 * mid-work, and two others depend on the rights of the user running them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ovk/Color.h"
#include "ovk/DirectoryPruning.h"
#include "ovk/FileSys.h"
#include "ovk/sys/testing/TestSupport.h"
#include "ovk/Number.h"
#include "ovk/Resolution.h"
#include "ovk/String.h"
#include "ovk/Time.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(Color, NamedColoursHaveTheirChannels) {
  struct Case { const ovk::Color& color; int r, g, b, a; };
  const Case cases[] = {
      {ovk::Color::Red, 255, 0, 0, 255},
      {ovk::Color::White, 255, 255, 255, 255},
      {ovk::Color::Black, 0, 0, 0, 255},
      {ovk::Color::Yellow, 255, 255, 0, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.r, c.r);
    EXPECT_EQ(c.color.g, c.g);
    EXPECT_EQ(c.color.b, c.b);
    EXPECT_EQ(c.color.a, c.a);
  }
}

TEST(Color, EqualityComparesAllFourChannels) {
  const ovk::Color base(10, 20, 30, 40);
  struct Case { ovk::Color other; bool equal; };
  // After the equal case, each row changes one channel by one, so a comparison that left a channel
  // out would fail exactly one row.
  const Case cases[] = {
      {{10, 20, 30, 40}, true},
      {{11, 20, 30, 40}, false},
      {{10, 21, 30, 40}, false},
      {{10, 20, 31, 40}, false},
      {{10, 20, 30, 41}, false},
  };
  for (const auto& c : cases) {
    // The alpha is printed on its own because the SVG text leaves it out; without it the last
    // row's message would look like the base colour.
    EXPECT_EQ(base == c.other, c.equal) << c.other.toSvgString() << " alpha " << c.other.a;
  }
}

TEST(Color, SvgStringWritesRgbWithoutAlphaAndUnclamped) {
  struct Case { ovk::Color color; const char* svg; };
  // The last row has channels outside 0 to 255 on purpose: -1 and 300 must come out as given.
  const Case cases[] = {
      {{255, 0, 0, 128}, "rgb(255,0,0)"},
      {{0, 0, 0, 255}, "rgb(0,0,0)"},
      {{-1, 300, 7, 0}, "rgb(-1,300,7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.color.toSvgString(), c.svg);
}

TEST(Resolution, EqualOnlyWhenWidthAndHeightAre) {
  const ovk::Resolution hd{1280, 720};
  // The extra parentheses are needed: the preprocessor does not group by braces, so the comma in
  // the initializer would split the macro's argument.
  EXPECT_TRUE(hd == (ovk::Resolution{1280, 720}));
  EXPECT_FALSE(hd == (ovk::Resolution{1280, 721}));
  EXPECT_FALSE(hd == (ovk::Resolution{720, 720}));
}

TEST(Number, AcceptsDigitsWithAtMostOnePoint) {
  struct Case { const char* text; bool number; };
  // The point may stand first, last or alone, but a second one fails the text: "1.2.3" is refused
  // at its second point, whatever follows.
  const Case cases[] = {
      {"", false},   {".", true},     {"12.5", true},  {"007", true},  {"5.", true},
      {".5", true},  {"1.2.3", false}, {"1..2", false}, {"-1", false},  {"+1", false},
      {" 1", false}, {"1 ", false},   {"1e3", false},  {"1,5", false}, {"0x1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ovk::Number::isNumber(c.text), c.number) << '"' << c.text << '"';
}

TEST(String, SplitKeepsOnlyNonEmptyPiecesInOrder) {
  struct Case { std::string text; char delimiter; std::vector<std::string> pieces; };
  // Covers empty text, delimiters alone, and a NUL as delimiter. That last text needs the s
  // suffix, since a plain literal would end at the NUL and give only "a".
  const Case cases[] = {
      {"a,,b", ',', {"a", "b"}},
      {",a,", ',', {"a"}},
      {"", ',', {}},
      {",,,", ',', {}},
      {"abc", ',', {"abc"}},
      {"1.6", '.', {"1", "6"}},
      {".6", '.', {"6"}},
      {"x y,z", ' ', {"x", "y,z"}},
      {"a\0b"s, '\0', {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ovk::String::split(c.text, c.delimiter), c.pieces) << c.text;
}

TEST(String, ToStringWritesFixedPointWithTheGivenDecimals) {
  struct Case { double value; int decimals; const char* text; };
  // Includes roundings that carry or vanish: 0.999 with two decimals becomes "1.00", and 1e-7 with
  // three becomes "0.000" rather than an exponent form.
  const Case cases[] = {
      {3.14159, 2, "3.14"}, {2.0, 3, "2.000"},     {5.0, 0, "5"},
      {0.0, 2, "0.00"},     {-2.5, 1, "-2.5"},     {1234567.891, 1, "1234567.9"},
      {0.999, 2, "1.00"},   {1e-7, 3, "0.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ovk::String::toString(c.value, c.decimals), c.text) << c.value;
}

TEST(Time, MonotonicTimeFollowsTheClockFacadeInMicroseconds) {
  // Has to exist before the first reading, so that both ends of each difference come from the
  // manual clock.
  ovk::clock::ManualClockForTest clock;
  const std::int64_t before = ovk::Time::getMonotonicTime();
  // Two readings without an advance between them are equal, which a running clock could not
  // promise.
  EXPECT_EQ(ovk::Time::getMonotonicTime(), before);
  clock.advance(std::chrono::seconds(11) + std::chrono::microseconds(250));
  // 11 seconds are 11,000,000 microseconds, plus the 250 added.
  EXPECT_EQ(ovk::Time::getMonotonicTime() - before, 11'000'250);
  // Past 2^32 microseconds (71 minutes of uptime): wrong wherever a 32-bit
  // long or int carries the count.
  clock.advance(std::chrono::hours(72));
  // 72 hours are 259,200 seconds, so 259,200,000,000 microseconds on top of the 11,000,250 from
  // before.
  EXPECT_EQ(ovk::Time::getMonotonicTime() - before, 259'211'000'250);
}

TEST(Time, MonotonicTimeReadsTheSystemMonotonicClock) {
  // Cuts nanoseconds down to whole microseconds, as the code under test does. Both sides round the
  // same way, so the order of the three readings survives the cut.
  const auto monotonicMicros = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  };
  const std::int64_t before = monotonicMicros();
  // Taken between two direct readings of CLOCK_MONOTONIC; a clock with another starting point,
  // such as wall time, would fall outside them.
  const std::int64_t read = ovk::Time::getMonotonicTime();
  const std::int64_t after = monotonicMicros();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

TEST(FileSys, GetDirNameFollowsPosixDirname) {
  struct Case { const char* path; const char* directory; };
  // A trailing slash is not a component of its own, so "/a/b/" gives "/a"; the root is its own
  // parent, and an empty path gives ".".
  const Case cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"a/b", "a"}, {"file.txt", "."},
      {"file", "."},      {"/", "/"},      {"/x", "/"},  {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(ovk::FileSys::getDirName(c.path), c.directory) << c.path;
}

// A simulated device tree: DEVICE_ROOT points at a fresh temporary directory
// while the test runs, so the functions must find files under it by their
// system paths.
class DeviceTree : public ::testing::Test {
 protected:
  // The place on the host where a system path really lies, for looking at files without going
  // through the code under test.
  fs::path real(const std::string& systemPath) const { return root_.at(systemPath); }
  void put(const std::string& systemPath, const std::string& content) const { root_.writeFile(systemPath, content); }
  // A file that cannot be read gives an empty text, so a test that must tell missing from empty
  // has to check existence separately.
  std::string contentOf(const std::string& systemPath) const { return root_.readFile(systemPath).value_or(""); }

  ovk::testing::TempDeviceRoot root_;
};

TEST_F(DeviceTree, DoesFileExistWhenThePathOpensForReading) {
  put("/data/file", "x");
  struct Case { const char* path; bool exists; };
  const Case cases[] = {
      {"/data/file", true},
      {"/data", true},
      {"/data/missing", false},
      {"/missing/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ovk::FileSys::doesFileExist(c.path), c.exists) << c.path;
}

TEST_F(DeviceTree, ListDirectoryYieldsEveryEntryOrNothing) {
  put("/data/x", "");
  std::vector<std::string> names = ovk::FileSys::listDirectory("/data");
  // The system gives entries in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x"}));
  EXPECT_TRUE(ovk::FileSys::listDirectory("/missing").empty());
  // A regular file is no directory to open, so it answers like a missing one: with an empty list.
  EXPECT_TRUE(ovk::FileSys::listDirectory("/data/x").empty());
}

TEST_F(DeviceTree, ReadFromFileIsByteExactOrHasNoValue) {
  std::string large(200'000, '\0');
  // The added i / 256 shifts the pattern by one every 256 bytes: byte 0 is 0, byte 256 is 1792 +
  // 1, which is 1 modulo 256. A block read twice or skipped therefore shows up, where a plain
  // repeating pattern could hide it.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 256);
  // Holds a NUL, a carriage return with line feed and a byte above 127, which text handling could
  // cut short or translate. The s suffix keeps the part after the NUL.
  const std::string binary = "a\0b\r\n\xff"s;
  put("/data/empty", "");
  put("/data/binary", binary);
  put("/data/large", large);

  struct Case { const char* path; std::optional<std::string> content; };
  const Case cases[] = {
      {"/data/empty", ""s},
      {"/data/binary", binary},
      {"/data/large", large},
      {"/data/missing", std::nullopt},
      // A directory opens as a stream but cannot be read.
      {"/data", std::nullopt},
  };
  // Comparing optionals keeps an empty file, which has a value, apart from a file that could not
  // be read, which has none.
  for (const auto& c : cases) EXPECT_EQ(ovk::FileSys::readFromFile(c.path), c.content) << c.path;
}

TEST_F(DeviceTree, WriteToFileReplacesTheWholeFileAndLeavesNoTemporary) {
  ovk::log::CaptureForTest capture;
  // The old content is 1000 bytes and the new one 11, so writing over the start without replacing
  // the rest would leave a visible tail.
  put("/data/state", std::string(1000, 'o'));
  const std::string content = "new\0content"s;

  EXPECT_TRUE(ovk::FileSys::writeToFile("/data/state", content));

  EXPECT_EQ(contentOf("/data/state"), content);
  std::vector<std::string> names;
  // Lists the real directory after the write: a temporary file left beside the target would appear
  // as a second name.
  for (const auto& entry : fs::directory_iterator(real("/data"))) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state"});
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DeviceTree, WriteIntoAMissingDirectoryFailsAndLogsThePathAsGiven) {
  ovk::log::CaptureForTest capture;

  EXPECT_FALSE(ovk::FileSys::writeToFile("/missing/state", "x"));

  const std::string prefix = "Could not write file /missing/state : ";
  const std::vector<ovk::log::Line> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  const std::string& text = lines[0].text;
  // Asks for at least one character of reason between the prefix and the closing newline; the text
  // of the reason itself is left open.
  ASSERT_GT(text.size(), prefix.size() + 1) << "no reason in: " << text;
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_NE(text[prefix.size()], '\n');
  EXPECT_EQ(text.back(), '\n');
  // The failed write must not have created the folder on its way.
  EXPECT_FALSE(fs::exists(real("/missing")));

  // A writer's retry within a spell of failures it logged once.
  EXPECT_FALSE(ovk::FileSys::writeToFile("/missing/state", "x", false));
  // Still the single line from the first attempt, so the second one was silent.
  EXPECT_EQ(capture.lines().size(), 1u);
}

// A staged content shows in the file only once committed; dropped, or when
// the commit fails, the file stays as it was and nothing is left beside it.
TEST_F(DeviceTree, AStagedFileReplacesTheFileOnlyWhenCommitted) {
  struct Case {
    const char* name;
    const char* path;
    bool commit;
    bool staged;
    bool committed;
    std::size_t warnings;
  };
  // With a folder at the target, staging beside it works and only the rename fails, which gives
  // the one warning. With a missing folder the constructor already fails and warns; the commit
  // that follows answers false and must not add a second warning.
  const Case cases[] = {
      {"committed", "/data/state", true, true, true, 0},
      {"dropped", "/data/state", false, true, false, 0},
      {"a folder in its place", "/data/other", true, true, false, 1},
      {"a missing folder", "/missing/state", true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same tree, since a committed case has changed the file.
    fs::remove_all(real("/data"));
    put("/data/state", "old");
    put("/data/other/inside", "x");
    // Created after the tree is built and anew for each case, so the count below belongs to this
    // case alone.
    ovk::log::CaptureForTest capture;
    {
      // Lives in a block of its own: the destructor has run before the checks below, so they also
      // see whether a dropped content was removed.
      ovk::StagedFile staged(c.path, "new");
      EXPECT_EQ(staged.isStaged(), c.staged);
      // Checked while the content is staged but not committed: the old file must still be in
      // place.
      EXPECT_EQ(contentOf("/data/state"), "old");
      if (c.commit) {
        EXPECT_EQ(staged.commit(), c.committed);
      }
    }
    EXPECT_EQ(contentOf("/data/state"), c.committed ? "new" : "old");
    // The tree has to be exactly the one set up, in every case; a staged file left behind would
    // add an entry.
    EXPECT_EQ(ovk::testing::TempDir::entriesOf(real("/data")),
              (std::vector<std::string>{"other", "other/inside", "state"}));
    EXPECT_EQ(capture.lines().size(), c.warnings);
  }
}

TEST_F(DeviceTree, AnUnreadableDirectoryIsLoggedButTheReplacedFileIsASuccess) {
  // A process with the DAC override capability passes over permission bits, so taking away the
  // read permission would have no effect on it. When the helper returns a value, that value must
  // be empty, and the rest of the body is skipped in this process.
  if (const auto failed = ovk::testing::rerunWithoutDacOverride(
          "DeviceTree.AnUnreadableDirectoryIsLoggedButTheReplacedFileIsASuccess")) {
    EXPECT_EQ(*failed, "");
    return;
  }
  put("/data/state", "old");
  // Writable and searchable, so the replace works; not readable, so the
  // directory cannot be opened for the sync.
  fs::permissions(real("/data"), fs::perms::owner_write | fs::perms::owner_exec);
  ovk::log::CaptureForTest capture;

  EXPECT_TRUE(ovk::FileSys::writeToFile("/data/state", "new"));

  // Given back before the checks, because emptying the temporary tree later needs to read this
  // directory.
  fs::permissions(real("/data"), fs::perms::owner_all);
  EXPECT_EQ(contentOf("/data/state"), "new");
  // Compares the complete list: one warning, with the system path and no failed write beside it.
  EXPECT_EQ(capture.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, "Could not sync the directory /data\n"}}));
}

// A writer killed at any point leaves either the previous or the next content,
// never a mix or a truncated file. The child alternates between two contents
// of different sizes so that every write replaces something different, and
// signals through a pipe before each write; the parent kills it after a
// different number of writes each round.
TEST_F(DeviceTree, KilledWriterLeavesTheOldOrTheNewContentWhole) {
  // 3 MiB and 5 MiB: large enough that a write takes noticeable time, and different in length, so
  // a cut or mixed content equals neither.
  const std::string older(3 << 20, 'o');
  const std::string newer(5 << 20, 'n');
  put("/data/state", older);

  // The file is not reset between rounds; each one starts from whatever whole content the last
  // kill left.
  for (int round = 0; round < 6; ++round) {
    int signal[2];
    ASSERT_EQ(::pipe(signal), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on its own, so the test's destructors, copied by the fork, do
    // not run there and remove the tree the parent is using.
    if (child == 0) {
      ::close(signal[0]);
      for (int i = 0; i < 1000; ++i) {
        // Sent before the write, so when the parent has read the byte, that write is about to
        // start or already under way.
        if (::write(signal[1], "w", 1) != 1) ::_exit(2);
        ovk::FileSys::writeToFile("/data/state", i % 2 == 0 ? newer : older);
      }
      ::_exit(0);
    }
    ::close(signal[1]);
    char byte;
    // Counts the announced writes: round 0 kills after the first byte, round 5 after the sixth. If
    // the child ends early, the read returns 0, because the parent has closed its own copy of the
    // writing end, and the loop stops instead of hanging.
    int started = 0;
    while (started <= round && ::read(signal[0], &byte, 1) == 1) ++started;
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting first makes sure that the writer is gone and the file no longer changes when it is
    // read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(signal[0]);
    ASSERT_EQ(started, round + 1) << "the writer stopped signalling";
    // A child that had ended by itself would prove nothing about an interrupted write.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before the kill";

    const std::string content = contentOf("/data/state");
    EXPECT_TRUE(content == older || content == newer)
        << "round " << round << ": " << content.size() << " bytes, not a whole content";
  }
}


// Files not kept go, kept ones and subdirectories stay; a directory that a
// link stands for is refused when the owner is checked.
TEST(DirectoryPruning, RemovesOnlyFilesNotKept) {
  ovk::testing::TempDeviceRoot root;
  const std::string dir = "/var/counts";
  for (const char* name : {"a", "b", "c"}) root.writeFile(dir + "/" + name, "x");
  std::filesystem::create_directories(root.at(dir + "/sub"));
  ovk::log::CaptureForTest log;

  root.writeFile("/var/file", "x");
  // A missing directory and a plain file must be answered alike whether or not the owner is
  // checked.
  for (ovk::PruneCheck check : {ovk::PruneCheck::None, ovk::PruneCheck::OwnedRealDirectory}) {
    EXPECT_EQ(ovk::pruneDirectory("/var/missing", {}, check).outcome, ovk::PruneResult::Missing);
    const ovk::PruneResult file = ovk::pruneDirectory("/var/file", {}, check);
    EXPECT_EQ(file.outcome, ovk::PruneResult::NotADirectory);
    EXPECT_EQ(file.error, ENOTDIR);
  }
  // The files to keep are given as full system paths, not as bare names.
  EXPECT_EQ(ovk::pruneDirectory(dir, {dir + "/b"}, ovk::PruneCheck::OwnedRealDirectory).outcome,
            ovk::PruneResult::Pruned);
  EXPECT_FALSE(std::filesystem::exists(root.at(dir + "/a")));
  EXPECT_TRUE(std::filesystem::exists(root.at(dir + "/b")));
  EXPECT_FALSE(std::filesystem::exists(root.at(dir + "/c")));
  EXPECT_TRUE(std::filesystem::is_directory(root.at(dir + "/sub")));
  EXPECT_TRUE(log.contains(LOG_INFO, "Remove file " + dir + "/a\n"));
  EXPECT_TRUE(log.contains(LOG_INFO, "Remove file " + dir + "/c\n"));
  // One line for each removed file and no more: the kept file, the subdirectory and the failed
  // calls above logged nothing.
  EXPECT_EQ(log.lines().size(), 2u);

  std::filesystem::create_directory_symlink(root.at(dir), root.at("/var/link"));
  const ovk::PruneResult refused = ovk::pruneDirectory("/var/link", {}, ovk::PruneCheck::OwnedRealDirectory);
  EXPECT_EQ(refused.outcome, ovk::PruneResult::NotADirectory);
  // Only asks for some error, since systems differ in the errno they give for a link opened as a
  // directory.
  EXPECT_NE(refused.error, 0);
  EXPECT_TRUE(std::filesystem::exists(root.at(dir + "/b")));
  // Without the check the link is followed, and with nothing to keep, the file that survived so
  // far goes from the directory behind it.
  EXPECT_EQ(ovk::pruneDirectory("/var/link", {}, ovk::PruneCheck::None).outcome, ovk::PruneResult::Pruned);
  EXPECT_FALSE(std::filesystem::exists(root.at(dir + "/b")));
}

// A removal that pruning left says its failure; a retry of it says only
// the removal that goes through, not each failure again.
TEST(DirectoryPruning, ARetriedRemovalIsLoggedOnlyWhenTheFileGoes) {
  ovk::testing::TempDeviceRoot root;
  const std::string path = "/var/counts/3.json";
  std::filesystem::create_directories(root.at(path));  // no unlink takes a folder
  ovk::log::CaptureForTest log;
  EXPECT_FALSE(ovk::removePrunedFile(path));
  // The line announcing the removal is there even though the removal failed; the failure follows
  // as a second line.
  EXPECT_EQ(log.count(LOG_INFO, "Remove file " + path + "\n"), 1);
  // Stops the test when the count is wrong, because the next line indexes the second entry.
  ASSERT_EQ(log.lines().size(), 2u);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // reason open.
  EXPECT_EQ(log.lines()[1].text.rfind("Could not remove file " + path + ": ", 0), 0u);
  EXPECT_FALSE(ovk::removePrunedFile(path, false));
  EXPECT_EQ(log.lines().size(), 2u);

  // Puts a real file where the folder was, so the same call can now succeed.
  std::filesystem::remove(root.at(path));
  root.writeFile(path, "x");
  EXPECT_TRUE(ovk::removePrunedFile(path, false));
  EXPECT_FALSE(std::filesystem::exists(root.at(path)));
  // One from the first, failed attempt and one from this success; with the failure line that makes
  // the three lines counted below.
  EXPECT_EQ(log.count(LOG_INFO, "Remove file " + path + "\n"), 2);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(DeviceTree, OpenOwnDirectoryRefusesLinksFilesAndOtherUsersDirectories) {
  fs::create_directories(real("/own"));
  put("/file", "x");
  fs::create_directory_symlink(real("/own"), real("/link"));
  fs::create_directories(real("/foreign"));
  // Giving a directory away needs root. The && keeps chown from being tried otherwise, and a
  // refused chown also leaves the case out.
  const bool canChown = ::geteuid() == 0 && ::chown(real("/foreign").c_str(), 65534, 65534) == 0;

  struct Case { const char* path; int error; };
  const Case cases[] = {
      {"/own", 0}, {"/missing", ENOENT}, {"/link", ELOOP}, {"/file", ENOTDIR}, {"/foreign", EPERM},
  };
  for (const auto& c : cases) {
    if (c.error == EPERM && !canChown) continue;  // only root can hand a directory to another user
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    const int fd = ovk::FileSys::openOwnDirectory(c.path);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.path;
      struct stat status;
      // Asks the descriptor itself, not the path, what was opened.
      EXPECT_EQ(::fstat(fd, &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.path;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      // A link at the last component is reported as ELOOP or, with O_DIRECTORY, ENOTDIR.
      if (c.error == ELOOP)
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << c.path << ": " << errno;
      else
        EXPECT_EQ(errno, c.error) << c.path;
    }
  }
}

}  // namespace
