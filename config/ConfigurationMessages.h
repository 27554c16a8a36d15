// Bus messages of the HTTP API: a new configuration, new metadata-overlay
// options, and the debug-drawing toggle.
#pragma once

#include <cstdint>
#include <string>

#include "app/bus/Message.h"
#include "config/Configuration.h"
#include "config/MetadataOverlayOptions.h"

namespace scw {

class NewConfigurationMessage : public Message {
 public:
  static const std::string type;
  // The counting files (counts, histories, intervals) of scenarios that the
  // configuration does not hold: removed for a configuration a client sets;
  // kept for the one start-up runs, which may stand in for a stored one that
  // could not run, whose counts the client will put back.
  enum class OthersCountingFiles { Remove, Keep };
  explicit NewConfigurationMessage(const Configuration& configuration,
                                   OthersCountingFiles others = OthersCountingFiles::Remove);
  const Configuration& getConfiguration() const { return configuration_; }
  OthersCountingFiles othersCountingFiles() const { return others_; }
  // Each configuration is numbered from 1, in the order they are made, so
  // that counts counted under the scenarios it changes can be told apart
  // from earlier ones (CountingStamps).
  std::uint64_t getNumber() const { return number_; }

 private:
  Configuration configuration_;
  OthersCountingFiles others_;
  std::uint64_t number_;
};

class NewMetadataOverlayOptionsMessage : public Message {
 public:
  static const std::string type;
  explicit NewMetadataOverlayOptionsMessage(const MetadataOverlayOptions& options) : Message(type), options_(options) {}
  const MetadataOverlayOptions& getOptions() const { return options_; }

 private:
  MetadataOverlayOptions options_;
};

// Switches the overlays' debug drawing on or off; carries nothing.
class ToggleDebugModeMessage : public Message {
 public:
  static const std::string type;  // "toggleDebugMode"
  ToggleDebugModeMessage() : Message(type) {}
};

}  // namespace scw
