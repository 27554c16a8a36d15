#include "config/ConfigurationMessages.h"

namespace scw {

const std::string NewConfigurationMessage::type = "newConfiguration";
const std::string NewMetadataOverlayOptionsMessage::type = "newMetadataOverlayOptions";
const std::string ToggleDebugModeMessage::type = "toggleDebugMode";

}  // namespace scw
