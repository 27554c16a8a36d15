// Generated inputs through the radar-video fusion adapter: random byte
// strings drive the fuzz target's mix of configurations, camera texts and
// radar and video scenes (not-a-number values, duplicate ids, more than 512
// objects, no camera, broken camera documents). Under the sanitizers the
// process must come through every one of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ovk/sys/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(RadarFusionRobustness, GeneratedScenesNeverEndTheProcess) {
  ovk::log::CaptureForTest log;  // rejected cameras and skipped associations are logged
  std::mt19937 random(20261214);
  for (int run = 0; run < 200; ++run) {
    std::vector<std::uint8_t> bytes(64 + random() % 4000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // Mostly sane values, so that scenes reach the fusion and not only its checks.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      if (bytes[i] >= 200 && random() % 4) bytes[i] = static_cast<std::uint8_t>(random() % 200);
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << run;
  }
}

}  // namespace
