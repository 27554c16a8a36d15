/*
 * Reads the options once, in the constructor, into flags that the help check and provide answer
 * from later.
 */
#include "app/CommandLineParser.h"

#include <unistd.h>

namespace scw {

CommandLineParser::CommandLineParser(int argc, char** argv) {
  int option;
  // getopt keeps its position in a global, so a second parser in the same process would go on
  // where this one ended.
  while ((option = getopt(argc, argv, "ihl")) != -1) {
    switch (option) {
      case 'i': logModelInputImage = true; break;
      case 'l': logFps = true; break;
      case 'h':
      // getopt returns '?' for an option outside "ihl".
      case '?': helpRequested = true; break;
      default: break;
    }
  }
}

void CommandLineParser::provide(std::function<void(DebugOptions&)> callback) {
  DebugOptions options;
  // An absent flag is passed on as 0, not left unset.
  options.logFps = logFps ? 1 : 0;
  options.logModelInputImage = logModelInputImage ? 1 : 0;
  callback(options);
}

const char* CommandLineParser::getHelpMessage() {
  return "\nORVANE Object Detector with support for video (mjpg) files.\n"
         "Outputs a json file with detections for each timestamp in the video.\n"
         "The output file will be named fd_track_[video_file_name].json\n\n"
         "Optional:\n"
         "  -l              Continously measure and log FPS\n"
         "  -i              Write model input image to file\n"
         "  -h              Print this help\n";
}

}  // namespace scw
