// Calibration results of one video source: heat and height maps by key and
// the current number of tracks, as the diagnostics document shows them.
#pragma once

#include <map>
#include <string>

namespace scw {

struct CalibrationData {
  std::map<int, std::string> heatmaps;
  std::map<int, std::string> heightmaps;
  int currentNbrTracks = 0;
};

}  // namespace scw
