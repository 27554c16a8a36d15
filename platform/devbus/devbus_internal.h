// Hooks between the files of the event service stand-in; not for callers.
#pragma once

#include <string>

#include "platform/devbus/devbus.h"

namespace devbus::internal {

// Declares the declaration's keys under an event name, recorded as the
// declaration's template. 0 when refused.
guint declareNamed(EventProducer* producer, EventDeclaration* declaration, const char* eventName,
                   EventDeclarationCompleteCallback callback, gpointer user_data);
std::string producerName(const EventProducer* producer);

}  // namespace devbus::internal
