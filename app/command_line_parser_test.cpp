/*
 * Checks how command-line arguments become flags, debug options and the help text. The first test
 * goes through parse, which builds an argv and reads the flags from a new parser; the second
 * builds its own argv because it calls provide on the parser. The position getopt keeps is global
 * to the process, so optind is reset before each parser is made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/CommandLineParser.h"

namespace {

struct Parsed {
  bool help, logFps, logModelInputImage;
};

Parsed parse(std::vector<std::string> args) {
  // Must come before the pointers are collected: inserting moves the strings, which would leave
  // earlier data() pointers dangling.
  args.insert(args.begin(), "scenewatch");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  optind = 0;  // getopt keeps its position between parses; start afresh
  // Stops getopt from printing its own error for unknown options such as -x.
  opterr = 0;
  scw::CommandLineParser parser(static_cast<int>(args.size()), argv.data());
  return {parser.shouldPrintHelpAndExit(), parser.logFpsRequested(), parser.logModelInputImageRequested()};
}

TEST(CommandLineParser, OptionsSetTheirFlags) {
  struct Case {
    std::vector<std::string> args;
    Parsed expected;
  };
  const Case cases[] = {
      {{}, {false, false, false}},
      {{"-l", "-i"}, {false, true, true}},
      {{"-li"}, {false, true, true}},
      {{"-h"}, {true, false, false}},
      {{"-x"}, {true, false, false}},
      {{"-h", "-l"}, {true, true, false}},  // parsing goes on after a help request
      {{"video.mjpg", "-l"}, {false, true, false}},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(parsed.help, c.expected.help) << label;
    EXPECT_EQ(parsed.logFps, c.expected.logFps) << label;
    EXPECT_EQ(parsed.logModelInputImage, c.expected.logModelInputImage) << label;
  }
}

TEST(CommandLineParser, ProvidesTheDebugOptionsAsOneOrZero) {
  struct Case {
    std::vector<std::string> args;
    int logFps, logModelInputImage;
  };
  const Case cases[] = {{{}, 0, 0}, {{"-l"}, 1, 0}, {{"-i", "-l"}, 1, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "scenewatch");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    optind = 0;
    scw::CommandLineParser parser(static_cast<int>(args.size()), argv.data());
    int calls = 0;
    parser.provide([&](scw::DebugOptions& options) {
      // Counts the calls because the expectations in the callback prove nothing if it never runs.
      ++calls;
      EXPECT_EQ(options.logFps.get(), c.logFps);
      EXPECT_EQ(options.logModelInputImage.get(), c.logModelInputImage);
      // None of these options touches this setting, so it must stay unset rather than become 0.
      EXPECT_FALSE(options.serializeAnalyzedMessages.isSet());
    });
    EXPECT_EQ(calls, 1);
  }
  std::string name = "scenewatch";
  char* argv[] = {name.data(), nullptr};
  optind = 0;
  scw::CommandLineParser parser(1, argv);
  // Calling an empty std::function throws, so a null callback is reported to the caller and not
  // ignored.
  EXPECT_THROW(parser.provide(nullptr), std::bad_function_call);
}

TEST(CommandLineParser, HelpTextStartsWithABlankLineAndListsTheOptions) {
  const std::string help = scw::CommandLineParser::getHelpMessage();
  EXPECT_EQ(help.rfind("\nORVANE Object Detector", 0), 0u);
  EXPECT_NE(help.find("  -l              Continously measure and log FPS\n"), std::string::npos);
  const std::string last = "  -h              Print this help\n";
  EXPECT_EQ(help.substr(help.size() - last.size()), last);
}

}  // namespace
