/*
 * Defines the messages' type words and numbers each new configuration message as it is
 * constructed.
 */
#include "config/ConfigurationMessages.h"

#include <atomic>

namespace scw {

const std::string NewConfigurationMessage::type = "newConfiguration";
const std::string NewMetadataOverlayOptionsMessage::type = "newMetadataOverlayOptions";
const std::string ToggleDebugModeMessage::type = "toggleDebugMode";

NewConfigurationMessage::NewConfigurationMessage(const Configuration& configuration,
                                                 OthersCountingFiles others)
    : Message(type), configuration_(configuration), others_(others), number_([] {
        // One counter for the whole process; being atomic, it gives messages made on different
        // threads distinct numbers.
        static std::atomic<std::uint64_t> made{0};
        return ++made;
      }()) {}

}  // namespace scw
