/*
 * Tests the scene script's parser and queries, the cached device scene, instant replay and the
 * callback gate. Parser tests feed text straight to parseScene, while device tests write the
 * script below a temporary device root and go through the loading functions. The cache tests tell
 * a fresh read from a kept scene by comparing pointers and the read counter. The player tests use
 * real threads and synchronise by flush() or by condition variables, not by sleeping.
 */
#include "sim/scene/Scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "sim/scene/Player.h"

namespace {

sim::Scene parse(const std::string& text) {
  std::istringstream in(text);
  return sim::parseScene(in);
}

TEST(SceneScript, ParsesLinesInTimeOrderAndSelectsByKindAndChannel) {
  const sim::Scene scene = parse(
      "{\"scene\": \"s\", \"duration\": 2}\n"
      "\n"
      "{\"t\": 1.0, \"channel\": 1, \"detector\": {\"detections\": []}}\r\n"
      "{\"t\": 0.5, \"channel\": 2, \"tracker\": {\"objects\": []}}\n"
      "{\"t\": 0.5, \"channel\": 1, \"detector\": {\"raw\": \"00\"}}\n"
      "{\"t\": 1.5, \"platform\": \"detector_teardown\"}\n"
      "{\"t\": 0.2, \"channel\": 3, \"platform\": \"detector_teardown\"}\n");
  EXPECT_EQ(scene.name, "s");
  EXPECT_EQ(scene.duration, 2.0);
  const std::vector<sim::Entry> detector = scene.select(sim::Kind::detector, 1);
  ASSERT_EQ(detector.size(), 2u);
  EXPECT_EQ(detector[0].line, 5) << "earlier time first";
  EXPECT_EQ(detector[1].line, 3);
  EXPECT_EQ(scene.select(sim::Kind::detector, 2).size(), 0u);
  EXPECT_EQ(scene.select(sim::Kind::tracker, 0).size(), 1u);
  // Events without a channel concern every channel.
  EXPECT_EQ(scene.selectEvents("detector_teardown", 1).size(), 1u);
  // Channel 3 gets its own event at 0.2 and the one at 1.5 that names no channel; channel 1 above
  // gets just the latter.
  EXPECT_EQ(scene.selectEvents("detector_teardown", 3).size(), 2u);
  const std::vector<sim::Entry> merged = sim::mergeEntries(detector, scene.selectEvents("detector_teardown", 1));
  ASSERT_EQ(merged.size(), 3u);
  // The detector entries lie at 0.5 and 1.0, so the event at 1.5 sorts last.
  EXPECT_EQ(merged[2].kind, sim::Kind::platform);
}

TEST(SceneScript, RejectsLinesOutsideTheFormatWithTheirLineNumber) {
  // 100000 nested arrays, far beyond the parser's limit of 64. The string has to outlive cases,
  // which keeps only a pointer to its text.
  const std::string deep = "{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 0, \"channel\": 1, \"radar\": {\"a\": " +
                           std::string(100000, '[') + std::string(100000, ']') + "}}\n";
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "line 1: the scene has no header line"},
      {"[1]\n", "line 1: not a JSON object"},
      {"{\"scene\": \"s\"}\n", "line 1: \"duration\" must be a number of seconds above 0"},
      {"{\"scene\": \"s\", \"duration\": 1}\n{\"channel\": 1, \"radar\": {}}\n", "line 2: \"t\" is missing"},
      {"{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 1, \"channel\": 1, \"radar\": {}}\n",
       "line 2: \"t\" must lie in [0, duration)"},
      {"{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 0, \"radar\": {}}\n", "line 2: \"channel\" is missing"},
      {"{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 0, \"channel\": 0, \"radar\": {}}\n",
       "line 2: \"channel\" must be a whole number from 1"},
      {"{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 0, \"channel\": 1, \"radar\": {}, \"tracker\": {}}\n",
       "line 2: expected exactly one of \"detector\", \"tracker\", \"radar\", \"platform\""},
      {"{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 0, \"channel\": 1, \"radar\": []}\n",
       "line 2: \"radar\" must be an object"},
      // Copying a line nested this deep would run out of stack.
      {deep.c_str(), "line 2: nested too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Reached only when parse() did not throw; without it an accepted bad line would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const sim::SceneError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(SceneScript, DeviceSceneIsOptionalAndABrokenOneIsIgnoredWithALogLine) {
  ovk::testing::TempDeviceRoot root;
  EXPECT_FALSE(sim::loadDeviceScene());
  // The second line has a time but none of the four kinds, so the whole script is refused, not
  // just that line.
  root.writeFile("/sim/scene.jsonl", "{\"scene\": \"s\", \"duration\": 1}\n{\"t\": 0.5}\n");
  ovk::log::CaptureForTest log;
  EXPECT_FALSE(sim::loadDeviceScene());
  EXPECT_EQ(log.lines().size(), 1u);
  // A header alone is a valid scene with no entries.
  root.writeFile("/sim/scene.jsonl", "{\"scene\": \"s\", \"duration\": 1}\n");
  EXPECT_TRUE(sim::loadDeviceScene());

  // The length is given because the expected bytes begin with a zero, at which a plain C string
  // would end.
  EXPECT_EQ(sim::bytesFromHex("00 7f FF"), std::string("\x00\x7f\xff", 3));
  EXPECT_THROW(sim::bytesFromHex("0"), sim::SceneError);
  EXPECT_THROW(sim::bytesFromHex("zz"), sim::SceneError);
}

// The stand-ins' services hold the scene they serve: read once, read again
// only once the file is another; a read given up is not kept.
TEST(SceneScript, DeviceSceneIsReadOnceUntilTheFileIsAnother) {
  ovk::testing::TempDeviceRoot root;
  // The counter runs for the whole process and other tests may have raised it, so later checks are
  // relative to this value.
  const int reads = sim::deviceSceneReads();
  root.writeFile("/sim/scene.jsonl", "{\"scene\": \"a\", \"duration\": 1}\n");
  const std::shared_ptr<const sim::Scene> first = sim::deviceScene();
  ASSERT_TRUE(first);
  // Equal pointers show that the kept scene was handed out, not an equal copy parsed again.
  EXPECT_EQ(sim::deviceScene(), first);
  EXPECT_EQ(sim::deviceSceneReads(), reads + 1);

  std::filesystem::remove(root.at("/sim/scene.jsonl"));
  // With the file gone the call returns before reading, so the counter does not move.
  EXPECT_FALSE(sim::deviceScene());
  root.writeFile("/sim/scene.jsonl",
                 "{\"scene\": \"b\", \"duration\": 2}\n{\"t\": 0, \"channel\": 1, \"radar\": {}}\n");
  // The callback gives up at the first line. The attempt counts as a read but its result is not
  // kept, so the next call has to read the file.
  EXPECT_FALSE(sim::deviceScene([] { return true; })) << "given up";
  const std::shared_ptr<const sim::Scene> second = sim::deviceScene();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "b");
  EXPECT_EQ(first->name, "a") << "what a player still holds stays";
  // Three reads: scene a, the abandoned one and scene b.
  EXPECT_EQ(sim::deviceSceneReads(), reads + 3);
}

// A file replaced while it is read, by a rename or rewritten in place, is
// another file: the next ask reads it.
TEST(SceneScript, DeviceSceneReplacedDuringItsReadIsReadAgain) {
  const std::string a = "{\"scene\": \"a\", \"duration\": 1}\n{\"t\": 0, \"channel\": 1, \"radar\": {}}\n";
  // The duration 2.5 makes this script two characters longer than a, so the size alone tells them
  // apart even if both were written within one tick of the file system's clock.
  const std::string b = "{\"scene\": \"b\", \"duration\": 2.5}\n{\"t\": 0, \"channel\": 1, \"radar\": {}}\n";
  struct Case {
    const char* how;
    std::function<void(const ovk::testing::TempDeviceRoot&)> replace;
  };
  const Case cases[] = {
      {"renamed over",
       [&](const ovk::testing::TempDeviceRoot& root) {
         // The rename puts another inode at the path, while the stream already open goes on
         // reading the old file.
         root.writeFile("/sim/scene.next", b);
         std::filesystem::rename(root.at("/sim/scene.next"), root.at("/sim/scene.jsonl"));
       }},
      {"rewritten in place", [&](const ovk::testing::TempDeviceRoot& root) { root.writeFile("/sim/scene.jsonl", b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ovk::testing::TempDeviceRoot root;
    root.writeFile("/sim/scene.jsonl", a);
    bool replaced = false;
    // What this read gets (the old scene, or a mix that is ignored) does
    // not matter; that it is not the last read does.
    sim::deviceScene([&] {
      // The parser asks this before each line, when the file is already open and its identity
      // taken, so the replacement falls inside the read. The flag limits it to once.
      if (!replaced) c.replace(root);
      replaced = true;
      return false;
    });
    // Makes sure the file was really swapped during the read; otherwise the checks below would
    // prove nothing.
    ASSERT_TRUE(replaced);
    const std::shared_ptr<const sim::Scene> next = sim::deviceScene();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "b");
    EXPECT_EQ(sim::deviceScene(), next) << "read once more, not at every ask";
  }
}

TEST(ScenePlayer, InstantReplayDeliversOneLoopInOrderStampedOnTheSceneClock) {
  const sim::Scene scene = parse(
      "{\"scene\": \"s\", \"duration\": 2}\n"
      "{\"t\": 1.5, \"channel\": 1, \"radar\": {\"n\": 2}}\n"
      "{\"t\": 0.25, \"channel\": 1, \"radar\": {\"n\": 1}}\n");
  sim::Worker worker;
  std::vector<std::pair<int, std::uint64_t>> got;  // touched on the worker only until flush returns
  // The script lists the entry at 1.5 before the one at 0.25, so receiving n = 1 first shows that
  // delivery follows time, not file order.
  sim::Replay replay(worker, scene.select(sim::Kind::radar, 1), scene.duration, sim::Pace::instant,
                     [&](const sim::Entry& e, std::uint64_t ns) { got.emplace_back(e.body["n"].get<int>(), ns); });
  // Both deliveries were posted by the constructor, so they have run once this returns and got can
  // be read from this thread.
  worker.flush();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[1].first, 2);
  // 1.5 s less 0.25 s is 1.25 s, so both stamps belong to the same loop.
  EXPECT_EQ(got[1].second - got[0].second, 1250000000u);
  // A stamp is the loop number times 2 s plus the entry's time, so the remainder is the 0.25 s of
  // the first entry.
  EXPECT_EQ(got[0].second % 2000000000u, 250000000u) << "loops start at whole multiples of the duration";
  // Behind the clock: a consumer drops scenes stamped ahead of it.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch());
  EXPECT_LE(got[1].second, static_cast<std::uint64_t>(now.count()));
}

// close() from another thread returns only once a running callback is done,
// so what the callback reaches may be freed right after.
TEST(ScenePlayer, ClosingTheGateWaitsForARunningCallback) {
  sim::CallbackGate gate;
  gate.open();
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<bool> closed{false};
  // Starts as true so that the test fails if the callback never gets as far as recording what it
  // saw.
  bool closedWhileRunning = true;
  std::thread callback([&] {
    gate.run([&] {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      // Still inside run() here, so close() cannot have returned and closed must read false.
      closedWhileRunning = closed;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The closer starts only once the callback is inside the gate. If close() came first, run()
    // would refuse the callback and there would be nothing to wait for.
    cv.wait(lock, [&] { return entered; });
  }
  std::thread closer([&] {
    gate.close();
    // Set only after close() has returned, which makes it the sign the callback looks for.
    closed = true;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The release may come before or after the closer reaches close(); the expectation holds in
    // either order, because closed stays false until run() has finished with the callback.
    release = true;
    cv.notify_all();
  }
  closer.join();
  callback.join();
  EXPECT_FALSE(closedWhileRunning);
  // A closed gate returns false without calling the function.
  EXPECT_FALSE(gate.run([] {})) << "closed";
}

}  // namespace
