// The default configuration documents the package ships, one per kind of
// product; read whole, unparsed.
#pragma once

#include <string>

namespace scw::DefaultConfig {

// Each throws std::bad_optional_access when its file cannot be read.
std::string create();
std::string createFisheye();
std::string createTwoChannel();
std::string createFourChannel();
std::string createRadar();
std::string createMissingHardhat();

}  // namespace scw::DefaultConfig
