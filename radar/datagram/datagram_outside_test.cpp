// Outside scenewatch (this program's path lacks the name) the fusion's
// output is off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "radar/datagram/DatagramSocket.h"

namespace {

TEST(CalledFromSCW, FalseForAProgramWithoutTheName) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  if (std::string(self, n).find("scenewatch") != std::string::npos) GTEST_SKIP() << "built under a scenewatch path";
  EXPECT_FALSE(scw::RadarVideoFusion::calledFromSCW());
}

}  // namespace
