// Test support: writing small PNG files of any colour type and bit depth,
// for the mask loader's tests.
//
//   overlay::testing::writePng(path, 3, 2, PNG_COLOR_TYPE_GRAY, 1, {0, 1, 0, 1, 0, 1});
#pragma once

#include <string>
#include <vector>

namespace overlay::testing {

// samples: width x height values, row by row, each below 2^bitDepth (for
// palette images an index into a palette of 2^bitDepth grey entries; grey
// with alpha and RGB images repeat the sample in every channel).
void writePng(const std::string& path, int width, int height, int colorType, int bitDepth,
              const std::vector<int>& samples);

}  // namespace overlay::testing
