/*
 * Checks the history files on disk: the layout of a new one, when an existing one is kept, made
 * anew or refused, and what remains after a failed or interrupted creation. Tests put a file in
 * place through a writer or byte by byte, and let the writer go out of scope before they look at
 * the raw bytes. On a damaged file the reader is tried before the writer, which replaces it. Cases
 * that need lost rights, a kill or a size limit run in a forked child, which answers through its
 * exit status.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

#include "counting/history/HistoryFile.h"
#include "counting/history/testing/HistoryTesting.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using namespace scw::testing;

// Chosen with a gap between them: in the class bytes human is byte 0 and car is byte 2, so a wrong
// order would show.
const std::set<std::string> humanAndCar = {"human", "car"};

// An empty result means nothing was thrown; an exception of another type is not caught here and
// fails the calling test.
std::string reasonOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ResourceNotAccessibleException& error) {
    return error.reason();
  }
  return "";
}

// umask can be read only by setting it, so it is put back at once. The mask belongs to the whole
// process: a file created by another thread in between would get too wide a mode.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class HistoryFileTest : public HistoryTree {
 protected:
  // Builds a writer of a kind and checks the fresh file it leaves.
  template <typename Writer, typename Reader>
  void expectFreshFile(const std::string& prefix, unsigned int buckets, unsigned int seconds, std::size_t entrySize) {
    SCOPED_TRACE(prefix);
    const fs::path file = real(prefix + "3");
    { Writer writer(3, humanAndCar, prefix, buckets, seconds); }
    ASSERT_TRUE(fs::is_regular_file(file));
    // One page for the header, then the entries: with pages of 4096 bytes a crossline history
    // takes 4096 + 3360 x 16 = 57856 bytes.
    EXPECT_EQ(fs::file_size(file), pageSize() + buckets * entrySize);
    // With a umask of 022 this is 0644.
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~currentUmask()));
    const std::string bytes = contentOf(file);
    CrosslineCountingHistoryHeader header;
    // Occupancy files are read through the crossline header too, so both kinds have to keep page
    // size, version and class bytes at the same offsets.
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.pageSize, pageSize());
    EXPECT_EQ(header.version, 3u);
    // The length 6 is given because the text contains zero bytes, at which a string built from the
    // literal alone would end. Human and car are 1, the other four classes 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.classes), 6), std::string("\1\0\1\0\0\0", 6));
    // Covers the rest of the header page and the entries; a zeroed entry reads as never written.
    EXPECT_EQ(bytes.find_first_not_of('\0', 16), std::string::npos) << "all zero after the class bytes";
    EXPECT_FALSE(fs::exists(internal::temporaryPathOf(file.string())));
    Reader reader(3, humanAndCar, prefix, buckets, seconds);
    EXPECT_FALSE(reader.getDataInterval()) << "every slot reads as missing";
    // A range far wider than the file yields an empty result, not an exception.
    EXPECT_TRUE(reader.getFromInterval(0, 4000000000ul, ObjectCountingHistory::Resolution::oneDay).empty());
  }
};

TEST_F(HistoryFileTest, AFreshFileHasItsKindsSizeAndNoBucket) {
  expectFreshFile<CrosslineHistoryWriter, CrosslineHistoryReader>(crosslineCountingHistoryPrefix, longTermBuckets,
                                                                  longTermSeconds, 16);
  expectFreshFile<OccupancyHistoryWriter, OccupancyHistoryReader>(occupancyInAreaHistoryPrefix, longTermBuckets,
                                                                  longTermSeconds, 56);
  expectFreshFile<CrosslineIntervalWriter, CrosslineIntervalReader>(crosslineCountingIntervalPrefix, intervalBuckets,
                                                                    intervalSeconds, 20);
  expectFreshFile<OccupancyIntervalWriter, OccupancyIntervalReader>(occupancyInAreaIntervalPrefix, intervalBuckets,
                                                                    intervalSeconds, 56);
  // Written out as numbers because expectFreshFile takes the bucket counts from constants and
  // would go along with a change to them, while a changed size makes the writer discard files
  // already stored.
  EXPECT_EQ(fs::file_size(real(crosslineCountingHistoryPrefix + "3")), pageSize() + 3360u * 16);
  EXPECT_EQ(fs::file_size(real(crosslineCountingIntervalPrefix + "3")), pageSize() + 2u * 20);
  EXPECT_EQ(fs::file_size(real(occupancyInAreaIntervalPrefix + "3")), pageSize() + 2u * 56);
}

TEST_F(HistoryFileTest, AValidFileIsReusedWithItsDataAndClassSet) {
  ovk::log::CaptureForTest log;
  { CrosslineIntervalWriter(7, {"human"}, crosslineCountingIntervalPrefix, 2, 60).append(utc(6000), {{"human", 4}}); }
  // The file's own class set wins over the one given here: human stays counted, 4 + 1 = 5, and the
  // car of the next update is left out.
  CrosslineIntervalWriter again(7, {"car"}, crosslineCountingIntervalPrefix, 2, 60);
  again.append(utc(6010), {{"human", 1}, {"car", 1}});
  again.append(utc(6060), {{"human", 1}});  // closes the first minute
  CrosslineIntervalReader reader(7, {}, crosslineCountingIntervalPrefix, 2, 60);
  const auto entries = reader.getFromInterval(6000, 6060, ObjectCountingHistory::Resolution::oneMinute);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].counts, (std::map<std::string, std::uint32_t>{{"human", 5}}));
  // Reusing a valid file is silent; a recreation would have logged a line.
  EXPECT_TRUE(log.lines().empty());
}

// A file names the setup of the scenario that wrote it: a reader of another
// setup refuses it and a writer of another setup makes it anew, while a
// setup from before setups were recorded reads a file that names none, and
// names it, but never one of another setup.
TEST_F(HistoryFileTest, AFileOfAnotherSetupOfItsScenarioIsNeverRead) {
  const std::string path = crosslineCountingHistoryPrefix + "4";
  struct Case {
    const char* name;
    ScenarioSetup wrote;  // the setup that counted 6 in the file
    ScenarioSetup opens;  // the setup that opens it then
    bool owned;
  };
  // Tokens 7 and 9 are two setups; any() writes token 0, a file that names none. Such a file is
  // owned here only when readsOlderFiles is set, so it is refused by {9, false} and taken by {9,
  // true}.
  for (const Case& c : {Case{"its own setup", {7, false}, {7, false}, true},
                        Case{"an earlier setup", {7, false}, {9, false}, false},
                        Case{"a file from before setups were recorded", ScenarioSetup::any(), {9, false}, false},
                        Case{"a setup from before they were recorded", ScenarioSetup::any(), {9, true}, true},
                        Case{"another setup's, to a setup from before", {7, false}, {9, true}, false}}) {
    SCOPED_TRACE(c.name);
    // Starts the case without a file, since one left by the case before would carry its token and
    // counts.
    fs::remove_all(real(objectCountingHistoryPath));
    { CrosslineHistoryWriter(4, {"human"}, crosslineCountingHistoryPrefix, 3360, 900, c.wrote).append(utc(900000), {{"human", 6}}); }
    // Throws when the file is refused and gives 0 when the bucket is missing or holds no human, so
    // a refusal cannot pass for a count of zero.
    const auto counted = [&](const ScenarioSetup& setup) -> std::uint32_t {
      const CrosslineHistoryReader reader(4, {"human"}, crosslineCountingHistoryPrefix, 3360, 900, setup);
      const auto held = reader.getBuckets(900000, 900900);
      return held && held->counts.count("human") ? held->counts.at("human") : 0u;
    };
    // This reading has to come before the second writer, which names or replaces the file.
    if (c.owned) {
      EXPECT_EQ(counted(c.opens), 6u);
    } else {
      EXPECT_EQ(reasonOf([&] { counted(c.opens); }), "History file belongs to an earlier setup of its scenario.");
    }
    ovk::log::CaptureForTest log;
    { CrosslineHistoryWriter(4, {"human"}, crosslineCountingHistoryPrefix, 3360, 900, c.opens).append(utc(900010), {{"human", 1}}); }
    // 900010 falls in the bucket from 900000 to 900900, so a kept file holds 6 + 1 = 7 and a new
    // one just 1. Reading with readsOlderFiles off proves that the writer put its token into a
    // file that named none.
    EXPECT_EQ(counted({c.opens.token, false}), c.owned ? 7u : 1u) << "the file is now the setup's, and only its";
    EXPECT_EQ(log.contains(LOG_INFO, "History file " + path + " belonged to an earlier setup of its scenario: made anew.\n"),
              !c.owned);
    // The setup that wrote the file is now refused, unless it is the one that opened it. any()
    // would own whatever it finds, so for those cases a token used nowhere else, 5, does the
    // asking.
    EXPECT_EQ(reasonOf([&] { counted(c.wrote.token == 0 ? ScenarioSetup{5, false} : c.wrote); }),
              c.wrote.token == c.opens.token ? "" : "History file belongs to an earlier setup of its scenario.");
  }
}

TEST_F(HistoryFileTest, DamagedFilesAreRecreatedByTheWriterAndRefusedByTheReader) {
  const std::string path = crosslineCountingHistoryPrefix + "4";
  fs::create_directories(real(objectCountingHistoryPath));
  const std::uint32_t page = pageSize();
  const std::size_t expected = page + 3360 * 16;
  // Builds the first 16 bytes by hand: page size at offset 0, version at 4, class bytes from 8
  // left at zero.
  const auto header = [&](std::uint32_t pageSizeField, std::uint32_t version) {
    std::string bytes(16, '\0');
    std::memcpy(&bytes[0], &pageSizeField, 4);
    std::memcpy(&bytes[4], &version, 4);
    return bytes;
  };
  // resize works both ways: valid(8) cuts the header short, while a larger size adds zeroed
  // entries.
  const auto valid = [&](std::size_t size) {
    std::string bytes = header(page, 3);
    bytes.resize(size, '\0');
    return bytes;
  };
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(19);
  std::string noise(expected, '\0');
  for (auto& byte : noise) byte = static_cast<char>(random());
  std::uint32_t noiseVersion;
  std::memcpy(&noiseVersion, &noise[4], 4);
  // Guards the case itself: noise that happened to hold version 3 would not test a version
  // mismatch.
  ASSERT_NE(noiseVersion, 3u);

  const std::string removing = "Removing invalid history file.\n";
  const auto sizeLine = [&](std::size_t size) {
    return "Found a history file with size " + std::to_string(size) + " while " + std::to_string(expected) +
           " was expected.\n";
  };
  const std::string versionLine = "Version (2) mismatch in history file " + path + ", creating a new history file.\n";
  const std::string pageLine = "Page size mismatch in history file " + path + ", creating a new history file.\n";
  // The version is logged as a signed number, so one with its top bit set appears negative, and
  // the expected text has to do the same.
  const std::string noiseLine = "Version (" + std::to_string(static_cast<int>(noiseVersion)) +
                                ") mismatch in history file " + path + ", creating a new history file.\n";
  struct Case {
    const char* name;
    std::string content;
    // True where reader and writer differ: one byte too many is no obstacle to reading, but the
    // writer wants the exact size.
    bool readerAccepts;
    std::vector<ovk::log::Line> writerLines;
  };
  std::string wrongPage = valid(expected);
  const std::uint32_t doubledPage = page * 2;
  std::memcpy(&wrongPage[0], &doubledPage, 4);
  std::string version2 = valid(expected);
  // The low byte of the version on a little-endian machine, so 3 becomes 2 and nothing else
  // changes.
  version2[4] = 2;
  // The expected lines follow the order of the checks. Below 16 bytes there is no whole header,
  // and the file is removed without a size line; from 16 on the size is compared. The last three
  // have the right size and so get as far as the header's fields.
  const std::vector<Case> cases = {
      {"empty", "", false, {{LOG_INFO, removing}}},
      {"8 bytes", valid(8), false, {{LOG_INFO, removing}}},
      {"15 bytes", valid(15), false, {{LOG_INFO, removing}}},
      {"header only", valid(16), false, {{LOG_ERR, sizeLine(16)}, {LOG_INFO, removing}}},
      {"page size - 1", valid(page - 1), false, {{LOG_ERR, sizeLine(page - 1)}, {LOG_INFO, removing}}},
      {"expected - 1", valid(expected - 1), false, {{LOG_ERR, sizeLine(expected - 1)}, {LOG_INFO, removing}}},
      {"expected + 1", valid(expected + 1), true, {{LOG_ERR, sizeLine(expected + 1)}, {LOG_INFO, removing}}},
      {"version 2", version2, false, {{LOG_WARNING, versionLine}, {LOG_INFO, removing}}},
      {"other page size", wrongPage, false, {{LOG_WARNING, pageLine}, {LOG_INFO, removing}}},
      {"random header", noise, false, {{LOG_WARNING, noiseLine}, {LOG_INFO, removing}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(real(path), c.content);
    ovk::log::CaptureForTest log;
    const std::string readerReason = reasonOf([&] { CrosslineHistoryReader(4, {}, crosslineCountingHistoryPrefix, 3360, 900); });
    EXPECT_EQ(readerReason, c.readerAccepts ? "" : "History file does not match expected format.");
    // Whatever the reader logged is dropped, so the comparison below sees the writer's lines
    // alone.
    log.clear();

    { CrosslineHistoryWriter writer(4, {"human"}, crosslineCountingHistoryPrefix, 3360, 900); }
    EXPECT_EQ(log.lines(), c.writerLines);
    const std::string recreated = contentOf(real(path));
    ASSERT_EQ(recreated.size(), expected);
    std::string fresh = header(page, 3);
    fresh[8] = 1;  // the writer's class set: human
    EXPECT_EQ(recreated.substr(0, 16), fresh);
    // No old content survives, which matters most for the noise, whose bytes could otherwise be
    // read as counts.
    EXPECT_EQ(recreated.find_first_not_of('\0', 16), std::string::npos);
  }
}

TEST_F(HistoryFileTest, AReaderFindsNoFileToOpen) {
  EXPECT_EQ(reasonOf([&] { CrosslineHistoryReader(1, {}, crosslineCountingHistoryPrefix, 3360, 900); }),
            "Failed to open history file.");
  EXPECT_FALSE(fs::exists(real(objectCountingHistoryPath))) << "a reader creates nothing";
}

// The interval files live in a world-writable place: a FIFO put in a file's
// place is refused at once, never waited on for a writer.
TEST_F(HistoryFileTest, AReaderRefusesAFifoWithoutWaiting) {
  fs::create_directories(real(objectCountingIntervalPath));
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a plain open
  // would hang this test.
  ASSERT_EQ(::mkfifo(real(crosslineCountingIntervalPrefix + "2").c_str(), 0666), 0);
  EXPECT_EQ(reasonOf([&] { CrosslineIntervalReader(2, {}, crosslineCountingIntervalPrefix, 2, 60); }),
            "History file does not match expected format.");
}

TEST_F(HistoryFileTest, EventIntervalParametersAndZeroSecondBucketsAreRefused) {
  const std::string text =
      "InternalCrosslineCountingEntry and InternalOccupancyInAreaEntry cannot have bucket size nor number of buckets "
      "matching that of the internal event interval object counting entries";
  struct Case {
    unsigned int buckets;
    unsigned int seconds;
  };
  // One matching value is enough: 2 x 900 shares just the bucket count with the event intervals,
  // 3360 x 60 just the bucket length.
  for (const Case c : {Case{2, 900}, Case{3360, 60}, Case{2, 60}}) {
    try {
      OccupancyHistoryWriter(1, {}, occupancyInAreaHistoryPrefix, c.buckets, c.seconds);
      ADD_FAILURE() << c.buckets << " x " << c.seconds;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), text);
    }
    EXPECT_THROW(CrosslineHistoryReader(1, {}, crosslineCountingHistoryPrefix, c.buckets, c.seconds),
                 std::invalid_argument);
  }
  // The rule works one way: the interval kind accepts the long-term numbers. A bucket of 0 s is
  // refused, as times could not be divided by it.
  EXPECT_NO_THROW(CrosslineIntervalWriter(1, {}, crosslineCountingIntervalPrefix, 3360, 900));
  EXPECT_THROW(CrosslineIntervalWriter(1, {}, crosslineCountingIntervalPrefix, 2, 0), std::invalid_argument);
  // The parameters are checked before the disk is touched, so a refused long-term writer leaves no
  // directory behind.
  EXPECT_FALSE(fs::exists(real(objectCountingHistoryPath)));
}

TEST_F(HistoryFileTest, AMissingParentDirectoryCannotBeCreated) {
  // Two levels are missing now, and the writer creates one at most.
  fs::remove_all(real(localDataPath));
  EXPECT_EQ(reasonOf([&] { CrosslineHistoryWriter(1, {}, crosslineCountingHistoryPrefix, 3360, 900); }),
            "Failed to create directory.");
  // One level is created when missing, with the default mode.
  fs::create_directories(real(localDataPath));
  CrosslineHistoryWriter writer(1, {}, crosslineCountingHistoryPrefix, 3360, 900);
  EXPECT_EQ(fs::status(real(objectCountingHistoryPath)).permissions(),
            static_cast<fs::perms>(0777 & ~currentUmask()));
}

// The interval directory sits in a world-writable place: only a real
// directory of ours is used, and no file there is opened through a link.
TEST_F(HistoryFileTest, AnIntervalDirectoryThatIsALinkOrAnotherUsersIsRefused) {
  const fs::path elsewhere = real("/var/elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, real(objectCountingIntervalPath));
  // The writer fails at the directory and the reader at the open, since a reader creates no
  // directory.
  EXPECT_EQ(reasonOf([&] { CrosslineIntervalWriter(2, {}, crosslineCountingIntervalPrefix, 2, 60); }),
            "Failed to create directory.");
  EXPECT_EQ(reasonOf([&] { CrosslineIntervalReader(2, {}, crosslineCountingIntervalPrefix, 2, 60); }),
            "Failed to open history file.");
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing written through the link";
  // Removes the link, not the directory it points to, and makes room for a real one.
  fs::remove(real(objectCountingIntervalPath));

  // Another user's directory: root hands one over; anyone else finds one at "/".
  std::string foreignPrefix;
  // Filled when not running as root, and then also the sign that the tree's own directory was not
  // used. Without DEVICE_ROOT the prefix leads to the real "/", which belongs to root.
  std::optional<ovk::testing::ScopedEnv> noRoot;
  if (::geteuid() == 0) {
    fs::create_directories(real(objectCountingIntervalPath));
    ASSERT_EQ(::chown(real(objectCountingIntervalPath).c_str(), 65534, 65534), 0);
    foreignPrefix = crosslineCountingIntervalPrefix;
  } else {
    noRoot.emplace("DEVICE_ROOT", nullptr);
    foreignPrefix = "/history_probe_";
  }
  EXPECT_EQ(reasonOf([&] { CrosslineIntervalWriter(2, {}, foreignPrefix, 2, 60); }), "Failed to create directory.");
  EXPECT_EQ(reasonOf([&] { CrosslineIntervalReader(2, {}, foreignPrefix, 2, 60); }), "Failed to open history file.");
  if (!noRoot) {
    EXPECT_TRUE(fs::is_empty(real(objectCountingIntervalPath)));
  }
}

TEST_F(HistoryFileTest, AFileThatIsALinkIsReplacedNotWrittenThrough) {
  fs::create_directories(real(objectCountingIntervalPath));
  // Lies outside the interval directory and must survive: writing through the link would change
  // it.
  root.writeFile("/var/precious", "keep me");
  const fs::path file = real(crosslineCountingIntervalPrefix + "2");
  fs::create_symlink(real("/var/precious"), file);
  // A leftover temporary that is a link too.
  root.writeFile("/var/precious-too", "keep me too");
  // The temporary's name follows from the file's path, so a link can be waiting under it; a
  // creation that opened it as it stands would write into the target.
  fs::create_symlink(real("/var/precious-too"), internal::temporaryPathOf(file.string()));

  EXPECT_EQ(reasonOf([&] { CrosslineIntervalReader(2, {}, crosslineCountingIntervalPrefix, 2, 60); }),
            "Failed to open history file.");
  { CrosslineIntervalWriter writer(2, {}, crosslineCountingIntervalPrefix, 2, 60); }
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(fs::file_size(file), pageSize() + 2 * 20u);
  EXPECT_EQ(root.readFile("/var/precious"), "keep me");
  EXPECT_EQ(root.readFile("/var/precious-too"), "keep me too");
  // symlink_status looks at the name itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(internal::temporaryPathOf(file.string()))));
}

// Runs fn in a child that cannot write a file root owns (as root: another
// user owning the directory; otherwise: the file made read-only); its exit
// status, or -1 when the child could not be set up.
int inChildThatCannotWrite(const fs::path& file, const fs::path& top, const std::function<int()>& fn) {
  const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  // Root may write even a read-only file, so as root the file stays root's with mode 0644 and the
  // child becomes another user; without root, mode 0444 is enough.
  fs::permissions(file, ::geteuid() == 0 ? readable | fs::perms::owner_write : readable);
  // Giving up root cannot be undone, so it happens in a child and the test keeps its rights. The
  // changed modes and directory owner do stay on disk.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // The child leaves through _exit, so it neither goes on with the remaining tests nor deletes the
  // tree the parent still uses.
  if (child == 0) {
    if (::geteuid() == 0) {
      // Everyone may walk down to the directory, which nobody owns.
      for (fs::path at = file.parent_path(); at != top.parent_path(); at = at.parent_path())
        fs::permissions(at, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
      // The child's user has to own the directory: replacing a file takes write access there, and
      // an interval directory of another user is refused.
      if (::chown(file.parent_path().c_str(), 65534, 65534) != 0) ::_exit(20);
      // The group goes first, as giving up user 0 also gives up the right to change groups.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(21);
    }
    ::_exit(fn());
  }
  int status = 0;
  // A child killed by a signal has no exit status and counts as -1, which no caller expects.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A valid file the writer cannot open for writing keeps its counts: the
// writer refuses it, saying why; an invalid one it can read is replaced.
TEST_F(HistoryFileTest, AFileTheWriterCannotOpenForWritingIsKeptWhenValid) {
  const std::string path = crosslineCountingHistoryPrefix + "9";
  const fs::path file = real(path);
  struct Case {
    const char* name;
    bool valid;
    int expected;  // the child's status: 0 refused and said why, 1 replaced
  };
  for (const Case& c : {Case{"valid, with counts", true, 0}, Case{"version 2", false, 1}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real(objectCountingHistoryPath));
    { CrosslineHistoryWriter(9, {"human"}, crosslineCountingHistoryPrefix, 3360, 900).append(utc(900000), {{"human", 7}}); }
    if (!c.valid) {
      std::string bytes = contentOf(file);
      bytes[4] = 2;
      writeBytes(file, bytes);
    }
    // Taken after the version is changed, so the comparisons at the end are with what the writer
    // found.
    const std::string before = contentOf(file);
    const int status = inChildThatCannotWrite(file, root.path(), [&] {
      ovk::log::CaptureForTest log;
      const std::string reason =
          reasonOf([&] { CrosslineHistoryWriter(9, {"human"}, crosslineCountingHistoryPrefix, 3360, 900); });
      if (reason == "Failed to map file.") {
        const auto lines = log.lines();
        const std::string said = "History file " + path + " cannot be opened for writing (Permission denied; owner ";
        // The refusal has to explain itself in exactly one error line: the system's reason at its
        // start, then owner and mode.
        return lines.size() == 1 && lines[0].priority == LOG_ERR && lines[0].text.rfind(said, 0) == 0 &&
                       lines[0].text.find(", mode 0") != std::string::npos
                   ? 0
                   : 10;
      }
      // No reason means the constructor succeeded, that is, the file was replaced.
      return reason.empty() ? 1 : 11;
    });
    EXPECT_EQ(status, c.expected) << "10: refused without the line, 11: another error";
    if (c.valid) {
      EXPECT_EQ(contentOf(file), before) << "the counts stay";
    } else {
      EXPECT_NE(contentOf(file), before);
      EXPECT_EQ(contentOf(file).size(), pageSize() + 3360 * 16u);
    }
  }
}

// Writes 7 people into scenario 5's file of a kind, then reads them in a
// child that cannot write the file: 0 read, 10 read wrong, 11 refused.
template <typename Writer, typename Reader>
int readWhereNotWritable(const fs::path& top, const std::string& prefix, unsigned int buckets, unsigned int seconds) {
  // relative_path drops the leading slash; joining an absolute path would discard top and point
  // into the real file system.
  const fs::path file = top / fs::path(prefix + "5").relative_path();
  // Also clears away a directory that an earlier child handed to another user.
  fs::remove_all(file.parent_path());
  { Writer(5, {"human"}, prefix, buckets, seconds).append(utc(900000), {{"human", 7}}); }
  return inChildThatCannotWrite(file, top, [&] {
    try {
      const Reader reader(5, {"human"}, prefix, buckets, seconds);
      // 900000 is a multiple of both 900 and 60, so a bucket starts there in either kind.
      const auto held = reader.getBuckets(900000, 900000 + seconds);
      return held && held->counts.at("human") == 7u ? 0 : 10;
    } catch (const ResourceNotAccessibleException&) {
      return 11;
    }
  });
}

// A file that cannot be written (its flash remounted read-only, say) is
// still read, both kinds: readers ask for no more than reading.
TEST_F(HistoryFileTest, AFileThatCannotBeWrittenIsStillRead) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((readWhereNotWritable<CrosslineHistoryWriter, CrosslineHistoryReader>(
                root.path(), crosslineCountingHistoryPrefix, longTermBuckets, longTermSeconds)),
            0)
      << "history; 10: read wrong, 11: refused";
  EXPECT_EQ((readWhereNotWritable<CrosslineIntervalWriter, CrosslineIntervalReader>(
                root.path(), crosslineCountingIntervalPrefix, intervalBuckets, intervalSeconds)),
            0)
      << "event intervals; 10: read wrong, 11: refused";
}

// The step at which the child kills itself.
internal::CreationStep killAt;
// The probe is a plain function and captures nothing, so the chosen step reaches it through
// killAt.
void killHere(internal::CreationStep step) {
  // SIGKILL cannot be caught, so no destructor or handler tidies up before the process ends.
  if (step == killAt) ::raise(SIGKILL);
}

TEST_F(HistoryFileTest, AWriterKilledWhileCreatingLeavesNoHalfFile) {
  // Without the probes the child would run to its end and leave with status 3.
  if (!internal::creationProbesCompiledInForTest()) GTEST_SKIP() << "needs a tree built with SW_TEST_HOOKS";
  const std::string path = crosslineCountingHistoryPrefix + "6";
  const fs::path file = real(path);
  const fs::path temporary = internal::temporaryPathOf(file.string());
  using Step = internal::CreationStep;
  for (const Step step : {Step::opened, Step::headerWritten, Step::entriesHalfWritten, Step::beforeRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // A version-1 file forces a recreation each round.
    std::string old(pageSize() + 3360 * 16, '\0');
    // The size is right, but page size and version are both 1: the header makes the file invalid,
    // not its length.
    old[0] = 1;
    old[4] = 1;
    writeBytes(file, old);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      killAt = step;
      // Set after the fork, so the parent's own writer further down is not killed.
      internal::setCreationProbeForTest(killHere);
      try {
        CrosslineHistoryWriter writer(6, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
      } catch (...) {
      }
      ::_exit(3);  // the probe did not fire
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 3 would mean that the chosen step was never reached and the round proved
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(fs::exists(file)) << "the invalid file was removed and nothing was renamed into place";

    { CrosslineHistoryWriter next(6, {"human"}, crosslineCountingHistoryPrefix, 3360, 900); }
    // The next writer has to get past a temporary its killed forerunner may have left, and must
    // leave none itself.
    EXPECT_EQ(fs::file_size(file), pageSize() + 3360 * 16u);
    EXPECT_FALSE(fs::exists(temporary));
  }
}

TEST_F(HistoryFileTest, AWriteStoppedPartWayThrowsAndMapsNothing) {
  const fs::path file = real(crosslineCountingHistoryPrefix + "8");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for the header page and 1000 bytes of entries, so the write stops among the
    // entries. Going over the limit raises SIGXFSZ, which would end the process; with the signal
    // ignored, the write returns an error the writer can act on.
    const rlimit limit{pageSize() + 1000, pageSize() + 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    const std::string reason =
        reasonOf([&] { CrosslineHistoryWriter(8, {"human"}, crosslineCountingHistoryPrefix, 3360, 900); });
    if (reason != "Failed to map file.") ::_exit(11);
    // Checked in the child, because a mapping belongs to the process that made it.
    if (isMapped(file)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 wrong error, 12 something mapped";
  // Neither the file nor its temporary may remain, so a later start finds nothing part-written.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(internal::temporaryPathOf(file.string())));
}

}  // namespace
}  // namespace scw
