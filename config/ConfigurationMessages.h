// Bus messages of the HTTP API: a new configuration, new metadata-overlay
// options, and the debug-drawing toggle.
#pragma once

#include <string>

#include "app/bus/Message.h"
#include "config/Configuration.h"
#include "config/MetadataOverlayOptions.h"

namespace scw {

class NewConfigurationMessage : public Message {
 public:
  static const std::string type;
  explicit NewConfigurationMessage(const Configuration& configuration) : Message(type), configuration_(configuration) {}
  const Configuration& getConfiguration() const { return configuration_; }

 private:
  Configuration configuration_;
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
