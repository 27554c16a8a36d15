// The command line of scenewatch: -l and -i set debug options, -h or any
// unknown option asks for the help text.
#pragma once

#include "app/params/Capabilities.h"

namespace scw {

// Also the lowest-priority provider of the debug options.
class CommandLineParser : public ParamProvider<DebugOptions> {
 public:
  CommandLineParser(int argc, char** argv);

  bool shouldPrintHelpAndExit() const { return helpRequested; }
  static const char* getHelpMessage();

  bool logFpsRequested() const { return logFps; }
  bool logModelInputImageRequested() const { return logModelInputImage; }

  // logFps and logModelInputImage set to 1 or 0; serializeAnalyzedMessages unset.
  void provide(std::function<void(DebugOptions&)> callback) override;

 private:
  bool helpRequested = false;
  bool logFps = false;
  bool logModelInputImage = false;
};

}  // namespace scw
