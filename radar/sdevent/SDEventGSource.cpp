#include "radar/sdevent/SDEventGSource.h"

#include <mutex>
#include <new>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The mutex lives in the GLib source, not in the owning object, so a GLib
// callback that has just started can still lock it after the owner is gone.
// The event loop's reference is dropped by the owner, under the mutex: its
// count is not atomic, and the owner's thread drops its other references.
// A callback that runs after that finds no event and does nothing.
struct EventSource {
  GSource base;
  sd_event* event;  // null once the owner let go
  GMainContext* context;
  std::mutex mutex;
};

EventSource* of(GSource* source) { return reinterpret_cast<EventSource*>(source); }

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  EventSource* self = of(source);
  std::lock_guard<std::mutex> lock(self->mutex);
  return self->event != nullptr && sd_event_prepare(self->event) > 0;
}

gboolean check(GSource* source) {
  EventSource* self = of(source);
  std::lock_guard<std::mutex> lock(self->mutex);
  return self->event != nullptr && sd_event_wait(self->event, 0) > 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  EventSource* self = of(source);
  std::lock_guard<std::mutex> lock(self->mutex);
  if (self->event == nullptr) return G_SOURCE_REMOVE;
  return sd_event_dispatch(self->event) >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void finalize(GSource* source) {
  EventSource* self = of(source);
  // The owner's last writes were made under the mutex; taking it once more
  // orders them before GLib frees the source here. GLib's own count orders
  // them as well, but the thread sanitizer does not see inside GLib.
  { std::lock_guard<std::mutex> lock(self->mutex); }
  g_main_context_unref(self->context);
  self->mutex.~mutex();
}

GSourceFuncs eventSourceFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

SDEventGSource::SDEventGSource(sd_bus* bus, sd_event* event, GMainContext* context) {
  source_ = g_source_new(&eventSourceFuncs, sizeof(EventSource));
  EventSource* self = of(source_);
  new (&self->mutex) std::mutex();
  self->event = sd_event_ref(event);
  self->context = context != nullptr ? g_main_context_ref(context) : g_main_context_ref_thread_default();
  g_source_set_name(source_, "sd-event");
  g_source_add_unix_fd(source_, sd_event_get_fd(event), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  if (bus != nullptr) {
    const int result = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (result < 0) ovk::log::write(LOG_ERR, "SDEventGSource: Failed to attach sd bus. Error code: %d\n", result);
  }
  g_source_attach(source_, self->context);
}

SDEventGSource::~SDEventGSource() {
  EventSource* self = of(source_);
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    g_source_destroy(source_);
    sd_event_unref(self->event);
    self->event = nullptr;
  }
  // Our reference keeps the mutex alive until here; finalisation follows
  // once GLib lets go of the source too.
  g_source_unref(source_);
}

}  // namespace scw
