/*
 * Tests the adapter that logs the scenes of channel 1 to hourly files on the card. A temporary
 * device root, a manual clock, a captured log and a free-space callback replace the real device. A
 * tick turns logging on once the log directory exists, and later scenes pick their file by their
 * own timestamp. Apart from one test that runs through the Channel dispatcher, messages are handed
 * straight to receive() on the test thread. File output is buffered, so a test destroys the
 * adapter or moves to the next hour before it reads a file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/outputs/SceneDescription.h"
#include "trackmerge/outputs/SdcardOutput.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound in real time for waits on the dispatcher. A working run ends its waits much
// earlier; a broken one fails instead of hanging.
constexpr auto kHangGuard = 20s;
// 64 GiB, well above the 2 GiB (2147483648 bytes) the adapter asks for.
constexpr std::uint64_t kPlenty = 64ULL << 30;
const std::string kHour15 = "2026-12-13T15.json";
const std::string kHour16 = "2026-12-13T16.json";
const std::string kSpaceLine =
    "Free space is less than 2147483648 bytes on sd-card, won't log analytics metadata\n";
const std::string kEnabledLine =
    "Analytics metadata logging enabled. Writing to /var/spool/storage/areas/SD_DISK/root/trackmerge/\n";

// The expected message names the device path, not the place under the temporary root where the
// file really lies.
std::string openLine(const std::string& file) {
  return std::string("Unable to open ") + SdcardOutputAdapter::kLogDirectory + file +
         " for logging analytics metadata.\n";
}

// 2026-12-13T15:59:58Z: the next hour begins two seconds later.
ovk::clock::SystemTime startTime() {
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December. timegm reads the fields as UTC,
  // which keeps the hour in the file names independent of the machine's time zone.
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 13;
  utc.tm_hour = 15;
  utc.tm_min = 59;
  utc.tm_sec = 58;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// A file that cannot be opened gives an empty string, so a missing file fails the comparison with
// the expected JSON and does not throw.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A message type of its own, so that FusionProbe can tell it from ticks and scenes.
class FenceMessage : public Message {};

// Answers as the fusion adapter and reports the channels it is started on.
class FusionProbe : public FusionAdapter {
 public:
  void onStart(int channel) override {
    std::lock_guard<std::mutex> lock(mutex);
    started.push_back(channel);
    changed.notify_all();
  }
  void receive(const std::shared_ptr<Message>& message) override {
    // The cast gives null for other message types, so a tick that arrives first does not release
    // the fence.
    if (!dynamic_cast<const FenceMessage*>(message.get())) return;
    std::lock_guard<std::mutex> lock(mutex);
    fenced = true;
    changed.notify_all();
  }
  // Returns once the dispatcher runs and has applied the registrations.
  bool fence() {
    Channel::sendMessage(std::make_shared<FenceMessage>());
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before waiting, so a message handled before this line is not
    // missed. A timeout returns false.
    return changed.wait_for(lock, kHangGuard, [&] { return fenced; });
  }
  std::vector<int> waitForStart() {
    std::unique_lock<std::mutex> lock(mutex);
    // After a timeout the list is still empty, and the caller's comparison with {1} fails.
    changed.wait_for(lock, kHangGuard, [&] { return !started.empty(); });
    return started;
  }

 private:
  // Guards started and fenced, which are written when messages arrive and read by the waiting test
  // thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
  bool fenced = false;
};

class SdcardOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set before the dispatcher starts, so no wait begins at another time.
    clock.setSystemTime(startTime());
    Channel::start(100, OverflowPolicy::DropNewMessage);
  }
  // Runs before the fixture's members are destroyed, so the dispatcher is stopped while the clock,
  // the log and the free-space callback still exist. One test has already called stop() by then,
  // so a second call must be harmless.
  void TearDown() override { Channel::stop(); }

  std::unique_ptr<SdcardOutputAdapter> makeOutput() {
    return std::make_unique<SdcardOutputAdapter>(false, [this](const std::string& path) {
      // The callback reads freeBytes at the time of the query, so a test can change the answer
      // after building the adapter. It captures the fixture, which the adapter must not outlive.
      queries.push_back(path);
      return freeBytes;
    });
  }
  fs::path card() const { return root.at(SdcardOutputAdapter::kMountPoint); }
  fs::path logDirectory() const { return root.at(SdcardOutputAdapter::kLogDirectory); }
  void makeLogDirectory() const { fs::create_directories(logDirectory()); }

  static void tick(SdcardOutputAdapter& output) { output.receive(std::make_shared<TickMessage>()); }
  // A scene `after` past the start time; marker tells the scenes apart.
  static FusedScene scene(int channel, std::chrono::milliseconds after, int marker) {
    FusedScene scene;
    scene.channel = channel;
    // The manual clock stands still, so the offset alone places the scene in an hour: 2000ms gives
    // a scene of 16:00:00 while the clock still shows 15:59:58.
    const auto steady = ovk::clock::steadyNow() + after;
    scene.timestamp =
        std::chrono::duration_cast<std::chrono::microseconds>(steady.time_since_epoch()).count();
    // The marker becomes the Delete list in the JSON, which makes the texts of otherwise equal
    // scenes differ.
    scene.deletedIds = {marker};
    return scene;
  }
  static std::string json(const FusedScene& scene) { return toScenedescriptionJson(scene, false); }
  static void write(SdcardOutputAdapter& output, const FusedScene& scene) {
    output.receive(std::make_shared<FusedSceneMessage>(scene));
  }

  // Every regular file under the card with its content; links are not followed.
  std::map<std::string, std::string> cardFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(card())) {
      // symlink_status looks at the entry itself, so links are left out. FIFOs are skipped too, as
      // reading one could block the test.
      if (fs::is_regular_file(entry.symlink_status())) {
        files[fs::relative(entry.path(), card()).string()] = readText(entry.path());
      }
    }
    return files;
  }

  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  ovk::clock::ManualClockForTest clock;
  std::optional<std::uint64_t> freeBytes = kPlenty;
  std::vector<std::string> queries;
};

TEST_F(SdcardOutputTest, LoggingStartsAtTheFirstTickThatFindsTheDirectoryAndStaysOn) {
  auto output = makeOutput();
  tick(*output);
  write(*output, scene(1, 0ms, 1));
  // Neither the tick nor the scene may create the directory: a missing card leaves logging off
  // without a word in the log.
  EXPECT_FALSE(fs::exists(card()));
  EXPECT_EQ(log.lines(), std::vector<ovk::log::Line>{});

  makeLogDirectory();
  tick(*output);
  // Taking the directory away must not switch logging off again, and the next tick must not repeat
  // the enabled line.
  fs::remove_all(logDirectory());
  tick(*output);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, kEnabledLine}}));

  // Still on with the directory gone; a new directory of the same hour is used.
  makeLogDirectory();
  const FusedScene second = scene(1, 1s, 2);
  write(*output, second);
  write(*output, scene(2, 1s, 3));  // only channel 1 is logged
  // Destroying the adapter closes its file and writes out what the stream still buffers.
  output.reset();
  EXPECT_EQ(cardFiles(), (std::map<std::string, std::string>{{"root/trackmerge/" + kHour15, json(second)}}));
}

// The tick comes from the bus as time passes; the start request runs the
// fusion of channel 1.
TEST_F(SdcardOutputTest, TheDirectoryFoundByATickStartsFusionOnChannelOne) {
  makeLogDirectory();
  std::shared_ptr<SdcardOutputAdapter> output = makeOutput();
  auto fusion = std::make_shared<FusionProbe>();
  Channel::registerReceiver(output);
  Channel::registerReceiver(fusion);
  // The clock may move only once the dispatcher waits, or its wait would
  // begin at the moved time.
  ASSERT_TRUE(fusion->fence());
  // The guard uses the real steady clock, because the manual one does not move by itself.
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!Channel::isIdle() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  // The dispatcher measures its wait on the manual clock, so the time is moved first and the
  // dispatcher is then woken to look at it.
  clock.advance(10001ms);
  Channel::wakeForTest();
  EXPECT_EQ(fusion->waitForStart(), std::vector<int>{1});
  // With the dispatcher stopped, the log and the active channels can no longer change while they
  // are checked.
  Channel::stop();
  EXPECT_EQ(log.count(LOG_INFO, kEnabledLine), 1);
  EXPECT_EQ(output->getActiveChannels(), std::set<int>{1});
}

// A directory behind a symbolic link is not the log directory.
TEST_F(SdcardOutputTest, ALinkedOrMissingDirectoryKeepsLoggingOff) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& card)> lay;
  };
  const std::vector<Case> cases = {
      {"no card", [](const fs::path&) {}},
      {"root is a link",
       [](const fs::path& card) {
         // The link target is relative to the link's own directory. A complete trackmerge
         // directory lies behind the link, so following it would turn logging on.
         fs::create_directories(card / "elsewhere/trackmerge");
         fs::create_directory_symlink("elsewhere", card / "root");
       }},
      {"trackmerge is a link",
       [](const fs::path& card) {
         fs::create_directories(card / "root/elsewhere");
         fs::create_directory_symlink("elsewhere", card / "root/trackmerge");
       }},
      {"trackmerge is a file",
       [](const fs::path& card) {
         fs::create_directories(card / "root");
         std::ofstream(card / "root/trackmerge") << "kept";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, so the card is rebuilt to keep the remains of one case out of the
    // next.
    fs::remove_all(card());
    fs::create_directories(card());
    c.lay(card());
    log.clear();
    auto output = makeOutput();
    tick(*output);
    write(*output, scene(1, 0ms, 1));
    output.reset();
    EXPECT_EQ(log.lines(), std::vector<ovk::log::Line>{});
    // A scene written through a link would show up here as a regular file under elsewhere, with a
    // text other than "kept".
    for (const auto& [path, text] : cardFiles()) EXPECT_EQ(text, "kept") << path;
  }
}

TEST_F(SdcardOutputTest, ScenesOfAnHourFollowEachOtherInItsFileAndTheNextHourOpensTheNext) {
  makeLogDirectory();
  auto output = makeOutput();
  tick(*output);
  const FusedScene first = scene(1, 0ms, 1);
  // 1999ms after 15:59:58 is 15:59:59.999, still hour 15; one millisecond more is 16:00:00.000 and
  // opens the next file.
  const FusedScene second = scene(1, 1999ms, 2);
  const FusedScene next = scene(1, 2000ms, 3);
  write(*output, first);
  write(*output, second);
  // The stream is not flushed per scene; switching the file writes it out.
  write(*output, next);
  // The JSON texts follow each other with no separator or line break.
  EXPECT_EQ(readText(logDirectory() / kHour15), json(first) + json(second));
  output.reset();
  EXPECT_EQ(readText(logDirectory() / kHour16), json(next));
  // Free space is asked once per hour, of the card's mount point.
  const std::string mountPoint = ovk::devicePath(SdcardOutputAdapter::kMountPoint);
  // Two queries for three scenes: the second scene of hour 15 uses the file that is already open.
  EXPECT_EQ(queries, (std::vector<std::string>{mountPoint, mountPoint}));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, kEnabledLine}}));
}

TEST_F(SdcardOutputTest, ARestartWithinTheHourAppendsToItsFile) {
  makeLogDirectory();
  const FusedScene first = scene(1, 0ms, 1);
  const FusedScene second = scene(1, 1s, 2);
  // Each pass destroys its adapter, which closes the file. The second one finds the file in place
  // and must append, as truncating would lose the first scene.
  for (const FusedScene& written : {first, second}) {
    auto output = makeOutput();
    tick(*output);
    write(*output, written);
  }
  EXPECT_EQ(readText(logDirectory() / kHour15), json(first) + json(second));
}

TEST_F(SdcardOutputTest, AnHourRefusedIsNotTriedAgainUntilTheNextHour) {
  makeLogDirectory();
  auto output = makeOutput();
  tick(*output);
  // 1 GiB is below the limit, so hour 15 is refused at its first scene. Raising the value before
  // the second scene shows that the refusal holds for the rest of the hour. The third scene, at
  // 16:00:01, gets a new query.
  freeBytes = 1ULL << 30;
  write(*output, scene(1, 0ms, 1));
  freeBytes = kPlenty;
  write(*output, scene(1, 1s, 2));
  const FusedScene next = scene(1, 3s, 3);
  write(*output, next);
  output.reset();
  EXPECT_EQ(queries.size(), 2u);
  EXPECT_EQ(log.count(LOG_WARNING, kSpaceLine), 1);
  EXPECT_EQ(cardFiles(), (std::map<std::string, std::string>{{"root/trackmerge/" + kHour16, json(next)}}));
}

// Space, and what the card holds where the hour's file goes once logging is
// on: nothing on it is followed, nothing blocks, only a regular file is used.
TEST_F(SdcardOutputTest, AnHoursFileOpensOnlyWithSpaceAndAsARegularFileReachedWithoutLinks) {
  // Each case names the free space, a change to the card and the expected warning. The space limit
  // is strict: 2147483648 bytes are refused and one byte more is enough.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> freeBytes;
    std::function<void(const fs::path& card)> spoil;  // after logging is on
    std::string line;                                   // empty: the scenes are written
  };
  const auto noChange = [](const fs::path&) {};
  // Holds the read end of the FIFO for the one case that opens it; -1 means none. The lambda
  // captures it by reference, so it is declared before the table.
  int fifoReader = -1;
  const std::vector<Case> cases = {
      {"plenty of space", kPlenty, noChange, ""},
      {"exactly 2 GiB free", 2147483648ULL, noChange, kSpaceLine},
      {"one byte more", 2147483649ULL, noChange, ""},
      {"space unknown", std::nullopt, noChange, kSpaceLine},
      {"root is a link",
       kPlenty,
       [](const fs::path& card) {
         // The real directory is moved and stays reachable through the link, so the open fails
         // because a link is on the path and not because something is missing.
         fs::rename(card / "root", card / "elsewhere");
         fs::create_directory_symlink("elsewhere", card / "root");
       },
       openLine(kHour15)},
      {"trackmerge is a link",
       kPlenty,
       [](const fs::path& card) {
         fs::rename(card / "root/trackmerge", card / "root/elsewhere");
         fs::create_directory_symlink("elsewhere", card / "root/trackmerge");
       },
       openLine(kHour15)},
      {"the hour's file is a link",
       kPlenty,
       [](const fs::path& card) {
         std::ofstream(card / "target") << "kept";
         // The target is resolved from root/trackmerge, so two steps up lead to the file on the
         // card itself. Its content must still be "kept" at the end.
         fs::create_symlink("../../target", card / "root/trackmerge" / kHour15);
       },
       openLine(kHour15)},
      {"the hour's file is a dangling link",
       kPlenty,
       [](const fs::path& card) { fs::create_symlink("../../created", card / "root/trackmerge" / kHour15); },
       openLine(kHour15)},
      {"the hour's file is a FIFO without reader",
       kPlenty,
       [](const fs::path& card) {
         // A plain open for writing waits until a FIFO has a reader. None ever comes here, so an
         // adapter that opened it that way would hang the test.
         ASSERT_EQ(::mkfifo((card / "root/trackmerge" / kHour15).c_str(), 0600), 0);
       },
       openLine(kHour15)},
      // With a reader the open succeeds; the file type refuses it.
      {"the hour's file is a FIFO with a reader",
       kPlenty,
       [&fifoReader](const fs::path& card) {
         const fs::path fifo = card / "root/trackmerge" / kHour15;
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         // O_NONBLOCK lets the read end open at once although nobody has the FIFO open for writing
         // yet.
         fifoReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         // In a lambda a failed ASSERT leaves the lambda and not the test; the loop goes on with
         // the case.
         ASSERT_GE(fifoReader, 0);
       },
       openLine(kHour15)},
      {"the hour's file is a directory",
       kPlenty,
       [](const fs::path& card) { fs::create_directory(card / "root/trackmerge" / kHour15); },
       openLine(kHour15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(card());
    makeLogDirectory();
    freeBytes = c.freeBytes;
    log.clear();
    auto output = makeOutput();
    tick(*output);
    // The change comes after the tick, because a linked directory would otherwise keep logging off
    // and the open of the hour's file would never be reached.
    c.spoil(card());
    const FusedScene first = scene(1, 0ms, 1);
    const FusedScene second = scene(1, 1s, 2);
    write(*output, first);
    write(*output, second);
    output.reset();

    std::vector<ovk::log::Line> expected = {{LOG_INFO, kEnabledLine}};
    // One warning is expected for two scenes, because the refused hour is not tried again.
    if (!c.line.empty()) expected.push_back({LOG_WARNING, c.line});
    EXPECT_EQ(log.lines(), expected);
    if (c.line.empty()) {
      EXPECT_EQ(cardFiles(), (std::map<std::string, std::string>{{"root/trackmerge/" + kHour15,
                                                                  json(first) + json(second)}}));
      continue;
    }
    // A file created through the dangling link would turn up here as "created" with a scene as its
    // text.
    for (const auto& [path, text] : cardFiles()) EXPECT_EQ(text, "kept") << path;
    if (fifoReader >= 0) {
      char byte = 0;
      // read returns 0 when no writer is left, or -1 when there is nothing to read yet; a positive
      // count would mean that a scene went into the FIFO.
      EXPECT_LE(::read(fifoReader, &byte, 1), 0);
      ::close(fifoReader);
      // Back to none, so later cases do not read from the closed descriptor.
      fifoReader = -1;
    }
  }
}

}  // namespace

}  // namespace trackmerge
