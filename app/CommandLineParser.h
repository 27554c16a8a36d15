// The command line of scenewatch: -l and -i set debug options, -h or any
// unknown option asks for the help text.
#pragma once

namespace scw {

class CommandLineParser {
 public:
  CommandLineParser(int argc, char** argv);
  virtual ~CommandLineParser() = default;

  bool shouldPrintHelpAndExit() const { return helpRequested; }
  static const char* getHelpMessage();

  bool logFpsRequested() const { return logFps; }
  bool logModelInputImageRequested() const { return logModelInputImage; }

 private:
  bool helpRequested = false;
  bool logFps = false;
  bool logModelInputImage = false;
};

}  // namespace scw
