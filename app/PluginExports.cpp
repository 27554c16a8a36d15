// The stream-drawer plug-ins bind to these framework functions of the
// executable when they are loaded. Nothing else in the program may call them,
// so refer to them here to keep their objects linked in.
#include "ovk/Color.h"
#include "ovk/String.h"
#include "ovk/stream/StreamObserver.h"
#include "ovk/sys/Log.h"
#include "overlay/StreamDrawer.h"
#include "platform/ovparameter/ovparameter.h"

namespace {

__attribute__((used)) const void* const pluginExports[] = {
    reinterpret_cast<const void*>(&ovk::String::split),
    reinterpret_cast<const void*>(&scw::setStreamDrawerImpl),
    reinterpret_cast<const void*>(&scw::getStreamDrawerImpl),
    reinterpret_cast<const void*>(&ovk::log::write),
    reinterpret_cast<const void*>(&ov_parameter_new),
    reinterpret_cast<const void*>(&ov_parameter_get),
    reinterpret_cast<const void*>(&ov_parameter_free),
};

__attribute__((used)) const auto makeStreamObserverExport = &ovk::StreamObserverFactory::makeStreamObserver;

// Constructors have no address; comparing two colours keeps the colour object.
__attribute__((used)) bool keepColor(const ovk::Color& a, const ovk::Color& b) { return a == b; }

}  // namespace
