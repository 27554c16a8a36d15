// Deletes the files of a directory that are not kept: the count, history and
// interval files of scenarios that are gone. The directory is opened once and
// worked on through its descriptor, so a directory renamed or replaced midway
// is not followed; subdirectories stay. Each removal is logged ("Remove file
// <path>"), a failed one as a warning.
//
//   auto result = ovk::pruneDirectory("/usr/local/packages/scenewatch/localdata/history",
//                                     {".../history/crossline_3"}, ovk::PruneCheck::None);
#pragma once

#include <set>
#include <string>
#include <vector>

namespace ovk {

enum class PruneCheck {
  None,
  // A directory others can write to: pruned only when it is a real
  // directory (not a link) owned by this process's user.
  OwnedRealDirectory,
};

struct PruneResult {
  enum Outcome { Pruned, Missing, NotADirectory, NotOwned } outcome;
  int error = 0;  // errno of NotADirectory
};

// Removes every file of `directory` whose path (directory + "/" + name) is
// not in `keep`. The path is the system's; it is opened under DEVICE_ROOT.
// The paths whose removal failed go to `notRemoved` when given.
PruneResult pruneDirectory(const std::string& directory, const std::set<std::string>& keep, PruneCheck check,
                           std::vector<std::string>* notRemoved = nullptr);

// Removes one file that pruning left, logged as pruning logs it; true when it
// is gone (also when it was not there). A retry of a removal whose failure
// was logged (logFailure false) logs only the removal that goes through.
bool removePrunedFile(const std::string& path, bool logFailure = true);

}  // namespace ovk
