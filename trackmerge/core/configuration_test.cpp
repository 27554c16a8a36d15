/*
 * Checks how the configuration is read from and written to its file, down to the log lines and the
 * exact bytes. A table feeds file contents to the loader and compares the result, the log and the
 * file afterwards; a round trip covers every combination of the four flags. The last test puts
 * something unopenable at the path and loads it in a forked child, because that may mean giving up
 * capabilities, and the parent then inspects the file.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "trackmerge/core/Configuration.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;

// The exact bytes of a saved default configuration: no spaces, one line and a closing newline.
const std::string kDefaultText =
    "{\"best-snapshot\":{\"enabled\":false,\"margin\":true},"
    "\"selected-metadata\":{\"bounding_boxes_enabled\":true,\"remove_unclassified_objects\":false}}\n";

std::string notFound(const std::string& key) { return key + " not found in configuration, using default value\n"; }

// Unlike an empty string, nullopt says that the file could not be opened, so an absent file and an
// empty one compare as different.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the content is flushed and closed when the function returns.
void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Log lines whose text ends in "*" match by prefix.
void expectLines(const std::vector<ovk::log::Line>& actual, const std::vector<ovk::log::Line>& expected) {
  // The loop indexes both vectors by the same i, so unequal sizes must stop here. ASSERT leaves
  // this helper alone; the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].priority, expected[i].priority) << i;
    const std::string& want = expected[i].text;
    if (!want.empty() && want.back() == '*') {
      // Drops the "*" and looks for the rest at position 0, which leaves the library's detailed
      // wording after the prefix unchecked.
      EXPECT_EQ(actual[i].text.rfind(want.substr(0, want.size() - 1), 0), 0u) << actual[i].text;
    } else {
      EXPECT_EQ(actual[i].text, want);
    }
  }
}

// Missing or null values fall back one by one and are logged, and the load still counts as found.
// A syntax error or a wrong type discards everything read so far and gives the full defaults.
TEST(Configuration, LoadingTable) {
  const Configuration defaults = getDefaultConfiguration();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Configuration expected;
    std::vector<ovk::log::Line> lines;
    std::optional<std::string> fileAfter;  // none: unchanged
  };
  const std::string typeError = "Read config error: [json.exception.type_error.302] type must be boolean, but is *";
  // The log order shows the reading order. With a number in "remove_unclassified_objects", the
  // lines for "best-snapshot" and "bounding_boxes_enabled" come out before the type error. An
  // array, or a half that is no object, is treated as lacking its keys instead of as an error, and
  // unknown keys such as "extra" are ignored.
  const Case cases[] = {
      {"no file", std::nullopt, defaults,
       {{LOG_INFO, "No configuration found, creating default.\n"}}, kDefaultText},
      {"empty", "", defaults,
       {{LOG_ERR, "Read config error: [json.exception.parse_error.101]*"}, {LOG_WARNING, "Using default config.\n"}},
       std::nullopt},
      {"not JSON", "best-snapshot=1", defaults,
       {{LOG_ERR, "Read config error: [json.exception.parse_error.101]*"}, {LOG_WARNING, "Using default config.\n"}},
       std::nullopt},
      {"comments are not JSON", "// x\n{}", defaults,
       {{LOG_ERR, "Read config error: [json.exception.parse_error.101]*"}, {LOG_WARNING, "Using default config.\n"}},
       std::nullopt},
      {"only enabled", R"({"best-snapshot": {"enabled": true}})", {true, true, true, false},
       {{LOG_INFO, notFound("margin")}, {LOG_INFO, notFound("selected-metadata")}, {LOG_INFO, "Configuration found.\n"}},
       std::nullopt},
      {"a string for a boolean spoils all four",
       R"({"best-snapshot": {"enabled": "true", "margin": false}, "selected-metadata": {"bounding_boxes_enabled": false}})",
       defaults, {{LOG_ERR, typeError}, {LOG_WARNING, "Using default config.\n"}}, std::nullopt},
      {"a number for a boolean", R"({"selected-metadata": {"remove_unclassified_objects": 1}})", defaults,
       {{LOG_INFO, notFound("best-snapshot")},
        {LOG_INFO, notFound("bounding_boxes_enabled")},
        {LOG_ERR, typeError},
        {LOG_WARNING, "Using default config.\n"}},
       std::nullopt},
      {"null is missing", R"({"best-snapshot": {"enabled": null, "margin": false}, "selected-metadata": null})",
       {false, false, true, false},
       {{LOG_INFO, notFound("enabled")}, {LOG_INFO, notFound("selected-metadata")},
        {LOG_INFO, "Configuration found.\n"}},
       std::nullopt},
      {"an array", "[1, 2]", defaults,
       {{LOG_INFO, notFound("best-snapshot")}, {LOG_INFO, notFound("selected-metadata")},
        {LOG_INFO, "Configuration found.\n"}},
       std::nullopt},
      {"a half that is no object", R"({"best-snapshot": 5, "selected-metadata": {"bounding_boxes_enabled": false,
        "remove_unclassified_objects": true, "extra": 1}, "other": 2})",
       {false, true, false, true},
       {{LOG_INFO, notFound("enabled")}, {LOG_INFO, notFound("margin")}, {LOG_INFO, "Configuration found.\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ovk::testing::TempDir dir;
    const fs::path path = dir.path() / "config.json";
    if (c.content) writeFile(path, *c.content);
    ovk::log::CaptureForTest log;
    EXPECT_EQ(loadConfiguration(path), c.expected);
    expectLines(log.lines(), c.lines);
    // Without fileAfter the file must still hold the original content, so a broken file is not
    // overwritten with defaults.
    EXPECT_EQ(readFile(path), c.fileAfter ? c.fileAfter : c.content);
    if (c.fileAfter) {
      // A file created by the loader is readable and writable by its owner alone.
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST(Configuration, EveryCombinationSurvivesSavingAndLoading) {
  ovk::testing::TempDir dir;
  const fs::path path = dir.path() / "config.json";
  ovk::log::CaptureForTest log;
  for (int bits = 0; bits < 16; ++bits) {
    // Each bit drives one flag: bits = 5 gives {true, false, true, false}. The 16 values cover all
    // combinations, each saved over the previous file.
    const Configuration configuration{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    ASSERT_TRUE(saveConfiguration(path, configuration));
    EXPECT_EQ(loadConfiguration(path), configuration) << bits;
    const auto text = readFile(path);
    // Guards the dereferences below.
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_EQ(text->back(), '\n');
  }
  // The ".tmp" name beside the config file must not be left over after saving.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// A save that cannot open its file reports false and logs one line; it does not create the
// directory.
TEST(Configuration, SavingIntoAMissingDirectoryFailsWithTheWritersText) {
  ovk::testing::TempDir dir;
  ovk::log::CaptureForTest log;
  EXPECT_FALSE(saveConfiguration(dir.path() / "missing" / "config.json", getDefaultConfiguration()));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Failed to open file for writing.\n"}}));
}

// Drops the capabilities that let root read any file, in this process only.
bool dropFileReadOverride() {
  // Pid 0 means the calling thread. Version 3 of the interface carries the capabilities in two
  // 32-bit words, hence the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // Starts from the current sets so that the other capabilities are kept.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Picks the word and then the bit: CAP_DAC_OVERRIDE is 1, so word 0 loses bit 1, and
    // CAP_DAC_READ_SEARCH is 2, so it loses bit 2.
    data[cap / 32].effective &= ~(1u << (cap % 32));
    // Cleared here too, because the kernel refuses an effective set that exceeds the permitted
    // one; it also keeps the capability from being raised again.
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// A file that exists but cannot be opened for reading counts as missing and
// is replaced by the defaults.
TEST(Configuration, AFileThatCannotBeOpenedIsReplacedByTheDefaults) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Root ignores mode 0000 while it holds the override capabilities. Opening a socket fails
    // whatever the capabilities, so that case leaves them alone.
    bool dropCapabilities;
  };
  const Case cases[] = {
      {"mode 0000 without the override capabilities",
       [](const fs::path& path) {
         writeFile(path, R"({"best-snapshot": {"enabled": true}})");
         fs::permissions(path, fs::perms::none);
       },
       true},
      {"a Unix socket (ENXIO)",
       [](const fs::path& path) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // snprintf cuts a path that does not fit sun_path, so the temporary directory's path has
         // to stay short.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
         // Closing the descriptor leaves the socket's entry in the file system, which is what the
         // loader then meets.
         close(fd);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ovk::testing::TempDir dir;
    const fs::path path = dir.path() / "config.json";
    c.make(path);
    // In a child, so the capabilities stay with the test process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must leave through _exit: returning would destroy dir, deleting the file the
      // parent is about to check, and would run the remaining tests a second time.
      if (c.dropCapabilities && !dropFileReadOverride()) _exit(3);
      ovk::log::CaptureForTest log;
      // && evaluates left to right, so the load has run before its log lines are compared.
      const bool asExpected = loadConfiguration(path) == getDefaultConfiguration() &&
                              log.lines() == std::vector<ovk::log::Line>{
                                                 {LOG_INFO, "No configuration found, creating default.\n"}};
      _exit(asExpected ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: capabilities could not be dropped, 4: wrong result or log";
    // For the socket case this shows that the entry itself was replaced by an ordinary file.
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(readFile(path), kDefaultText);
  }
}

}  // namespace

}  // namespace trackmerge
