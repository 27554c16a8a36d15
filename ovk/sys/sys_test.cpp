#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using ovk::testing::ScopedEnv;

TEST(DevicePath, PrefixesAbsolutePathsOnlyWhenRootIsSet) {
  struct Case { const char* root; const char* path; const char* expected; };
  const Case cases[] = {
      {nullptr, "/etc/trackmerge/config.json", "/etc/trackmerge/config.json"},
      {"", "/etc/x", "/etc/x"},
      {"/tmp/dev", "/etc/x", "/tmp/dev/etc/x"},
      {"/tmp/dev/", "/etc/x", "/tmp/dev/etc/x"},
      {"/tmp/dev", "relative/x", "relative/x"},
      {"/tmp/dev", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("DEVICE_ROOT", c.root);
    EXPECT_EQ(ovk::devicePath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
  }
}

TEST(Log, CaptureKeepsExactTextAndPriorityFromAnyThread) {
  ovk::log::CaptureForTest capture;
  ovk::log::write(LOG_WARNING, "Value %d of %s\n", 7, "x");
  std::thread([] { ovk::log::write(LOG_ERR, "%s", "no newline"); }).join();
  const std::vector<ovk::log::Line> expected = {{LOG_WARNING, "Value 7 of x\n"}, {LOG_ERR, "no newline"}};
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(capture.count(LOG_WARNING, "Value 7 of x\n"), 1);
  EXPECT_FALSE(capture.contains(LOG_INFO, "Value 7 of x\n"));
}

TEST(Log, LongLinesAreNotTruncated) {
  ovk::log::CaptureForTest capture;
  const std::string longText(5000, 'a');
  ovk::log::write(LOG_INFO, "%s\n", longText.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, longText + "\n");
}

TEST(Clock, ManualClockStandsStillUntilAdvancedAndRestoresTheRealOne) {
  ovk::clock::SteadyTime before;
  {
    ovk::clock::ManualClockForTest manual;
    before = ovk::clock::steadyNow();
    const auto systemBefore = ovk::clock::systemNow();
    EXPECT_EQ(ovk::clock::steadyNow(), before);
    manual.advance(std::chrono::seconds(11));
    EXPECT_EQ(ovk::clock::steadyNow() - before, std::chrono::seconds(11));
    EXPECT_EQ(ovk::clock::systemNow() - systemBefore, std::chrono::seconds(11));
  }
  // Real time again: it does not jump back to the manual clock's 11 s lead.
  EXPECT_LT(ovk::clock::steadyNow() - before, std::chrono::seconds(11));
}

}  // namespace
