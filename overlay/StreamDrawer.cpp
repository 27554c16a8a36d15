#include "overlay/StreamDrawer.h"

#include <stdexcept>

namespace scw {
namespace {

StreamDrawerImpl* registeredImpl = nullptr;

}  // namespace

void setStreamDrawerImpl(StreamDrawerImpl* impl) { registeredImpl = impl; }

StreamDrawerImpl* getStreamDrawerImpl() { return registeredImpl; }

namespace StreamDrawer {

bool initialize(const char* /*path*/) {
  // Plug-in loading comes with the overlay plug-ins; until then only an
  // implementation registered by other means counts.
  return registeredImpl != nullptr;
}

bool canDrawInSpecifiedResolutions() {
  if (registeredImpl == nullptr) throw std::runtime_error("Could not get the stream drawer implementation.");
  return registeredImpl->canDrawInSpecifiedResolutions();
}

}  // namespace StreamDrawer
}  // namespace scw
