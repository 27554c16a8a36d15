// Which setup of a counting scenario a stored file belongs to. A scenario
// removed and added back under its id (or given another kind and back) is a
// new setup: nothing the earlier one stored is its own, whatever could not
// be deleted. Every file a counting scenario writes names its setup's token;
// every reader sets aside a file of another setup.
//
//   ScenarioSetup setup{7341, false};
//   setup.owns(7341);  // true: the file is this setup's
//   setup.owns(0);     // false: written before setups were recorded, not by this one
#pragma once

#include <cstdint>

namespace scw {

struct ScenarioSetup {
  // 0: none; the files it writes name no setup, as files did before setups
  // were recorded.
  std::uint32_t token = 0;
  // Set up before its setups were recorded (a program of an earlier version
  // wrote its files): a file under its id that names no setup is its own.
  // A file that names a setup is only ever that setup's.
  bool readsOlderFiles = false;
  // Only for code that reads or writes files without a scenario's record
  // (tools, tests): it owns whatever it finds. No scenario the program
  // runs is ever given it.
  bool anySetup = false;

  static ScenarioSetup any() { return {0, true, true}; }

  bool operator==(const ScenarioSetup& other) const {
    return token == other.token && readsOlderFiles == other.readsOlderFiles && anySetup == other.anySetup;
  }

  // Whether a file that names `fileToken` (0: none) is this setup's.
  bool owns(std::uint32_t fileToken) const {
    if (anySetup) return true;
    if (fileToken == 0) return readsOlderFiles;
    return token != 0 && fileToken == token;
  }
};

}  // namespace scw
