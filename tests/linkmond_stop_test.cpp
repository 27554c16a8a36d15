// linkmond stops on SIGTERM whatever its links and the overlay service do.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "linktools/testing/LinkBench.h"
#include "tests/ProcessRunner.h"

namespace {

using linktools::testing::LinkBench;

TEST(LinkmondStop, SigtermEndsEveryThreadWithStatusZero) {
  struct Case {
    const char* name;
    std::function<void(LinkBench&)> setUp;
    std::function<bool(const LinkBench&)> busy;  // linkmond is where the case wants it
  } cases[] = {
      {"only link 0, present and silent", [](LinkBench& bench) { bench.sendHeaders(0, {}); },
       [](const LinkBench&) { return true; }},
      {"link 0 fails every read",
       [](LinkBench& bench) {
         bench.sendHeaders(0, {0x0834});
         bench.setLinkControl(0, ".read-error", EIO);
       },
       [](const LinkBench&) { return true; }},
      {"the overlay service never replies",
       [](LinkBench& bench) {
         bench.setOverlayControl("never-reply", true);
         bench.sendHeaders(0, {0});
       },
       [](const LinkBench& bench) { return bench.overlayCalls().size() == 1; }},
  };
  for (const Case& c : cases) {
    LinkBench bench;
    bench.startOverlayService();
    c.setUp(bench);
    e2e::ChildProcess linkmond(LINKMOND_BINARY, {"-n"}, bench.environment(), bench.wrapper());
    // Every monitor thread has begun (its status log exists): the signals are
    // handled by then.
    ASSERT_TRUE(bench.waitUntil(
        [&] {
          for (int channel = 0; channel < 4; ++channel) {
            if (!std::filesystem::exists(bench.at("/tmp/seriallink" + std::to_string(channel) + ".log"))) return false;
          }
          return c.busy(bench);
        },
        20000))
        << c.name;
    linkmond.sendSignal(SIGTERM);
    linkmond.wait(30000);  // a hang is killed here and fails below
    ASSERT_TRUE(linkmond.exitedNormally()) << c.name << ": " << linkmond.err();
    EXPECT_EQ(linkmond.exitStatus(), 0) << c.name;
  }
}

}  // namespace
