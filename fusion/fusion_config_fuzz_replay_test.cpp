// Replays the seeds of the fusion configuration's fuzz target once.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ovk/sys/Log.h"

// Runs the fuzz target as an ordinary test: each entry of the seeds directory is read as raw bytes
// and passed to the function declared here, which must return 0 whether the bytes parse or not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FusionConfigFuzzSeeds, EverySeedIsHandled) {
  ovk::log::CaptureForTest log;  // refused seeds log their reason
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_SEEDS)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream stream(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++seeds;
  }
  // An empty seeds directory would otherwise pass with nothing replayed.
  EXPECT_GT(seeds, 0);
}
