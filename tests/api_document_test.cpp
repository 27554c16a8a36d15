// docs/api.md held against the program: its method table names exactly the
// methods the handlers of api/ are made with, and a running scenewatch
// answers every one of them (none reaches the catch-all's "2005").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ovhttp/testing/HttpClient.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first column of the table under "## Methods": `name`.
std::set<std::string> documentedMethods() {
  std::istringstream lines(fileText(fs::path(SW_SOURCE_DIR) / "docs" / "api.md"));
  std::set<std::string> methods;
  bool inSection = false;
  for (std::string line; std::getline(lines, line);) {
    // Any other second-level heading ends the section, while a "### " heading inside it does not,
    // as its third character is no space.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Methods";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    // For "| `getList` |" the name starts at 3 and the closing backtick is at 10, which gives 7
    // characters.
    methods.insert(line.substr(3, line.find('`', 3) - 3));
  }
  return methods;
}

// The method names the handlers are constructed with (the catch-all has none).
std::set<std::string> handlerMethods() {
  // The \s* lets the name stand on the line after the parenthesis, so the files are searched whole
  // and not line by line. The backslash before the last quote keeps the raw string from ending
  // there.
  const std::regex constructed(R"(CGI_MethodHandler\w*\(\s*"(\w+)\")");
  std::set<std::string> methods;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(SW_SOURCE_DIR) / "api")) {
    const std::string name = entry.path().filename().string();
    // Handlers made only in tests or fuzzers are not part of the program's interface.
    if (entry.path().extension() != ".cpp" || name.find("_test.") != std::string::npos ||
        name.find("_fuzz.") != std::string::npos) {
      continue;
    }
    const std::string text = fileText(entry.path());
    // The iterator refers into the text, which therefore has to be a named variable that outlives
    // the loop.
    for (std::sregex_iterator it(text.begin(), text.end(), constructed), end; it != end; ++it) {
      methods.insert((*it)[1]);
    }
  }
  return methods;
}

TEST(ApiDocument, TheMethodTableNamesEveryHandlersMethod) {
  const std::set<std::string> documented = documentedMethods();
  // An unreadable document also gives an empty set, so this fails with a plain message first.
  ASSERT_FALSE(documented.empty()) << "no method table under \"## Methods\" in docs/api.md";
  // Comparing the sets finds both a handler missing from the table and a table row without a
  // handler.
  EXPECT_EQ(documented, handlerMethods());
}

// The catch-all's code for a method that no handler takes, or none.
std::string catchAllCode(const std::string& url, const std::string& method) {
  // The last argument turns off parse exceptions; a body that is not JSON comes back as a
  // discarded value.
  const auto reply = nlohmann::json::parse(
      ovhttp::testing::post(url, R"({"apiVersion": "1.6", "context": "doc", "method": ")" + method + "\"}").body,
      nullptr, false);
  if (reply.is_discarded()) return "no JSON reply";
  if (reply.value("method", "") != method) return "reply for another method";
  // Errors other than the catch-all's are returned as well. They count as an answer, since the
  // request carries no parameters and a handler may well refuse it.
  return reply.contains("error") ? reply["error"].value("code", "") : "";
}

TEST(ApiDocument, ScenewatchAnswersEveryDocumentedMethod) {
  e2e::SimulatedDevice device("plain");
  std::map<std::string, std::string> codes;
  std::string notDocumented;
  const e2e::Run run = device.runScenewatchWith([&](e2e::ChildProcess& child, const std::string& ready) {
    // This callback runs before run() itself waits for readiness, so it has to wait here before it
    // sends requests. On a return here the codes stay empty and becameReady tells why.
    if (!child.waitForFileWhileRunning(ready, 60000)) return;
    std::string url = device.readFile("/sim/http.url").value_or("");
    while (!url.empty() && url.back() == '\n') url.pop_back();
    for (const std::string& method : documentedMethods()) codes[method] = catchAllCode(url, method);
    notDocumented = catchAllCode(url, "getEverything");
  }, {{"LSAN_OPTIONS", std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // Without this check the loop below would pass even if unknown methods were answered with some
  // other code.
  EXPECT_EQ(notDocumented, "2005") << "the probe tells an unknown method apart";
  ASSERT_EQ(codes.size(), documentedMethods().size());
  for (const auto& [method, code] : codes) {
    EXPECT_NE(code, "2005") << method << " is documented but scenewatch does not know it";
    EXPECT_NE(code, "no JSON reply") << method;
    EXPECT_NE(code, "reply for another method") << method;
  }
}

}  // namespace
