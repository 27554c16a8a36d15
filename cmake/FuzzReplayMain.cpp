// Replays seed files through a libFuzzer entry point once, so that test
// trees without libFuzzer still run every fuzz target's corpus.
//   <target> FILE|DIR...
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Returns 1 when the file can't be opened and 0 otherwise, so that main can add the results up.
// The entry point's own return value is ignored; a target reports a failure by ending the process.
int replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::printf("replayed %s (%zu bytes)\n", file.c_str(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        // Goes one level deep: subdirectories are skipped, not searched.
        if (!entry.is_regular_file()) continue;
        failed += replay(entry.path());
        ++replayed;
      }
    } else {
      failed += replay(path);
      ++replayed;
    }
  }
  // Needs its own check because failed stays 0 when no file was tried; an empty directory would
  // otherwise count as success.
  if (replayed == 0) {
    std::fprintf(stderr, "no seed files given\n");
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
