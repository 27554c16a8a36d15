// Where the device's files are: the system's absolute paths, moved under
// $DEVICE_ROOT when that is set (tests and the demo lay a simulated device
// tree there). Apply it where a path is opened or handed to a library; keep
// the unprefixed path for texts.
//
//   ovk::devicePath("/usr/local/packages/scenewatch/localdata/config.json")
//   gives "$DEVICE_ROOT/usr/local/packages/scenewatch/localdata/config.json".
#pragma once

#include <string>

namespace ovk {

// The path under DEVICE_ROOT; unchanged when DEVICE_ROOT is unset or empty,
// or when the path is relative.
std::string devicePath(const std::string& path);

// Whether a simulated device tree is set (DEVICE_ROOT set and not empty); the
// platform stand-ins read their state from it only then.
bool hasDeviceRoot();

}  // namespace ovk
