#include "trackmerge/daemon/Receivers.h"

#include "trackmerge/core/Channel.h"

void EventOutputAdapter::startSelectedMetadata() {
  Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(EventOutputAdapter), typeid(SelectedMetadataAdapter)));
}

PlatformInfo getPlatformInfo() { return {}; }

std::map<int, int> mapCaptureChannels(const std::vector<int>&) { return {}; }

std::vector<std::string> getSupportedKnownClasses() { return {}; }

std::string generateTrackUuid() { return {}; }
