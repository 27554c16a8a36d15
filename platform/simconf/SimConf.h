// The "name=value" files of the simulated device (DEVICE_ROOT/sim/...), as the
// package and parameter stand-ins read them: one setting a line, '#' starts a
// comment line, a trailing CR is dropped, the first line of a name wins.
//
//   std::optional<std::string> value = simconf::lookUp("/sim/package.conf", "APPNAME");
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace simconf {

// Every line of the file under DEVICE_ROOT; none without DEVICE_ROOT or file.
std::vector<std::string> readLines(const std::string& path);

// The name of a "name=value" line; nothing for comments and lines without '='.
std::optional<std::string> nameOf(const std::string& line);

// The value of the first line that sets `name`.
std::optional<std::string> lookUp(const std::string& path, const std::string& name);

}  // namespace simconf
