// libtidewire.so exports exactly the library's interface: the names in
// tidewire.exports, no more (no helper built in leaks out) and no fewer.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Takes the text after the last space of each nm line as the symbol name, so a line ending in "T
// mdb_error_set" yields "mdb_error_set". A line without a space is kept whole, because npos + 1
// wraps to 0.
std::set<std::string> exported() {
  std::set<std::string> names;
  const std::string command = std::string(SW_NM) + " -D --defined-only " + SW_TIDEWIRE;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    const size_t last = text.find_last_of(' ');
    std::string name = text.substr(last + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

// Blank lines and lines starting with # are skipped. A list that cannot be opened gives an empty
// set, which the test rejects.
std::set<std::string> expected() {
  std::set<std::string> names;
  std::ifstream list(SW_TIDEWIRE_EXPORTS);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

TEST(MdbExports, SharedLibraryExportsExactlyTheInterface) {
  const auto want = expected();
  // Stops here on an empty list, before nm is run.
  ASSERT_FALSE(want.empty());
  const auto have = exported();
  for (const auto& name : want) EXPECT_EQ(have.count(name), 1u) << "not exported: " << name;
  for (const auto& name : have) EXPECT_EQ(want.count(name), 1u) << "exported beyond the interface: " << name;
}

}  // namespace
