// Bus messages that carry a new configuration or new metadata-overlay
// options to the receivers.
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

}  // namespace scw
