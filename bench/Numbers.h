// Fixed bench scenes come from a small linear congruential generator: the
// same numbers on every platform and library version.
#pragma once

#include <cstdint>

class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed) {}

  float between(float low, float high) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const float unit = static_cast<float>(state_ >> 40) / static_cast<float>(1ull << 24);
    return low + unit * (high - low);
  }

 private:
  std::uint64_t state_;
};
