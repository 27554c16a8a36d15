/*
 * Keeps the one registered drawing implementation and passes setup, render and capability calls on
 * to it. At start-up initializeStreamDrawer tries each plug-in path in turn. Loading a library
 * gives it the chance to call setStreamDrawerImpl, and a registered pointer afterwards counts as
 * success. If neither path leads to one, a built-in drawer is registered that accepts calls and
 * draws nothing. The registration pointer has no lock, so it must not change while other threads
 * draw.
 */
#include "overlay/StreamDrawer.h"

#include <dlfcn.h>

#include <stdexcept>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

// Written at start-up (inside dlopen) and at shutdown only; read in between.
StreamDrawerImpl* registeredImpl = nullptr;
void* pluginHandle = nullptr;

const char* const overlayPluginPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
const char* const boxPluginPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_bbox.so";

// Draws nothing; installed when no plug-in registers an implementation.
class DummyStreamDrawer : public StreamDrawerImpl {
 public:
  bool setup(const std::map<int, float>&, const std::map<int, std::vector<ovk::Resolution>>&) override {
    return true;
  }
  void render(std::unique_ptr<StreamDrawer::Renderable>, int) override {}
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>&, int) override {}
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>&, int, bool) override {}
  bool canDrawInSpecifiedResolutions() override { return false; }
};

// Set once the built-in drawer exists, so that recognising it creates nothing.
const StreamDrawerImpl* dummyInstance = nullptr;

// The function-local static is built on the first call, so a process whose plug-in loads never
// creates it.
DummyStreamDrawer& dummy() {
  static DummyStreamDrawer instance;
  dummyInstance = &instance;
  return instance;
}

// Callers rule out a null pointer first: until dummy() has run, dummyInstance is null too and the
// two would compare equal.
bool isDummy(const StreamDrawerImpl* impl) { return impl == dummyInstance; }

}  // namespace

void setStreamDrawerImpl(StreamDrawerImpl* impl) { registeredImpl = impl; }

StreamDrawerImpl* getStreamDrawerImpl() { return registeredImpl; }

namespace StreamDrawer {

bool initialize(const char* path) {
  // An earlier handle stays open: its plug-in may still be registered.
  pluginHandle = dlopen(ovk::devicePath(path).c_str(), RTLD_NOW);
  if (pluginHandle == nullptr) {
    dlerror();  // a missing file is no news; drop the message
    return false;
  }
  ovk::log::write(LOG_INFO, "Loaded %s\n", path);
  // dlerror() hands out a pending message once and clears it, so the call in the failure branch
  // keeps a missing first plug-in from being reported here after the second one loads.
  if (const char* error = dlerror()) ovk::log::write(LOG_WARNING, "%s\n", error);
  return registeredImpl != nullptr;
}

void deinitialize() {
  if (pluginHandle == nullptr) return;
  dlclose(pluginHandle);
  pluginHandle = nullptr;
}

bool setup(const std::map<int, float>& sensorAspectRatios,
           const std::map<int, std::vector<ovk::Resolution>>& resolutions) {
  if (registeredImpl == nullptr) return false;
  if (isDummy(registeredImpl)) return true;
  return registeredImpl->setup(sensorAspectRatios, resolutions);
}

void render(std::unique_ptr<Renderable> renderable, int camera) {
  if (registeredImpl != nullptr) registeredImpl->render(std::move(renderable), camera);
}

// With nothing registered, the caller's vector is left as it is, renderables included.
void render(std::vector<std::unique_ptr<Renderable>>& renderables, int camera) {
  if (registeredImpl != nullptr) registeredImpl->render(renderables, camera);
}

void render(std::vector<std::unique_ptr<Renderable>>& renderables, int camera, bool clear) {
  if (registeredImpl != nullptr) registeredImpl->render(renderables, camera, clear);
}

bool canDrawInSpecifiedResolutions() {
  if (registeredImpl == nullptr) throw std::runtime_error("Could not get the stream drawer implementation.");
  if (isDummy(registeredImpl)) return false;
  return registeredImpl->canDrawInSpecifiedResolutions();
}

}  // namespace StreamDrawer

// Order matters: the first path that leaves an implementation registered wins, and the second is
// then not loaded.
void initializeStreamDrawer() {
  if (StreamDrawer::initialize(overlayPluginPath)) return;
  if (StreamDrawer::initialize(boxPluginPath)) return;
  ovk::log::write(LOG_WARNING, "Could not initialize stream drawer, defaulting to dummy\n");
  setStreamDrawerImpl(&dummy());
}

}  // namespace scw
