// The signal-source helper: signals delivered as calls on a GLib main loop
// instead of asynchronous handlers.
//
//   signal_source_attach(loop, on_signal, data);
//   signal_source_register(SIGTERM);   // on_signal(SIGTERM, data) runs on the loop
//
// Register before starting threads: a registered signal is blocked in the
// calling thread, and threads started afterwards inherit the mask.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef void (*SignalSourceHandler)(int signal_number, gpointer user_data);

// Attaches the process's one signal source to the loop's context. FALSE when
// already attached or when the source cannot be made.
gboolean signal_source_attach(GMainLoop* loop, SignalSourceHandler handler, gpointer user_data);
// Delivers this signal through the attached source. FALSE before attaching.
gboolean signal_source_register(int signal_number);
// Detaches the source; registered signals stay blocked.
void signal_source_detach(void);

G_END_DECLS
