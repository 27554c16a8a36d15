/*
 * Reads the shipped default documents from the resources directory, one fixed file per function,
 * and returns their text unparsed.
 */
#include "config/DefaultConfig.h"

#include "app/constants/Constants.h"
#include "ovk/FileSys.h"

namespace scw::DefaultConfig {
namespace {

// The path is joined by plain appending, so file has to begin with a slash. value() turns a failed
// read into the exception.
std::string read(const char* file) { return ovk::FileSys::readFromFile(resourcesPath + file).value(); }

}  // namespace

std::string create() { return read("/scenarios/default_scw_config.json"); }
std::string createFisheye() { return read("/scenarios/fisheye_scw_config.json"); }
std::string createTwoChannel() { return read("/scenarios/two_channel_scw_config.json"); }
std::string createFourChannel() { return read("/scenarios/four_channel_scw_config.json"); }
std::string createRadar() { return read("/scenarios/radar_scw_config.json"); }
std::string createMissingHardhat() { return read("/scenarios/missing_hardhat_scw_config.json"); }

}  // namespace scw::DefaultConfig
