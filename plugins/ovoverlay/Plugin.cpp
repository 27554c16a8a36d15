// The plug-in's entry points. Its initialisation registers the one drawer
// through scenewatch's scw::setStreamDrawerImpl; its finalisation (dlclose or
// the end of the process) deletes it and unregisters.
#include "overlay/StreamDrawer.h"
#include "ovk/sys/Log.h"
#include "plugins/ovoverlay/StreamDrawerOvoverlay.h"

namespace {

// Owned here; a plain pointer, so that no static destructor races the
// finalisation below.
scw::StreamDrawerOvoverlay* drawer = nullptr;

void initialize() {
  delete drawer;
  drawer = nullptr;
  drawer = new scw::StreamDrawerOvoverlay();
  scw::setStreamDrawerImpl(drawer);
  ovk::log::write(LOG_INFO, "Initialized ovoverlay stream drawer\n");
}

void finalize() {
  delete drawer;
  drawer = nullptr;
  scw::setStreamDrawerImpl(nullptr);
  ovk::log::write(LOG_INFO, "Deinitialized ovoverlay stream drawer\n");
}

// Not through the exported names below, so that no symbol of the host or of
// another plug-in can stand in for them.
__attribute__((constructor)) void onLoad() { initialize(); }
__attribute__((destructor)) void onUnload() { finalize(); }

}  // namespace

__attribute__((visibility("default"))) void init() { initialize(); }
__attribute__((visibility("default"))) void deinit() { finalize(); }
