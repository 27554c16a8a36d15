// The camera's HTTP endpoint library: one request callback per handle.
//
// The library calls the callback on the GLib default main context, one
// request at a time, with the request body as text (third argument, never
// null) and the reply's output stream (fifth argument). The callback writes
// a CGI header block ("Content-Type: ...\r\n", "Status: 200 OK\r\n\r\n")
// followed by the body.
//
//   ov_http_handler* endpoint = ov_http_handler_new(onRequest, nullptr);
//   ...
//   ov_http_handler_free(endpoint);
//
// The stand-in serves POST on one path of a loopback HTTP server (host tree;
// see ovhttp_control.h for what tests and the demo use).
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct ov_http_handler ov_http_handler;

// handler and path are the library's own; user_data is what was given to
// ov_http_handler_new.
typedef void (*ov_http_request_callback)(ov_http_handler* handler, const gchar* path, const gchar* request,
                                         gpointer user_data, GOutputStream* output);

// A new endpoint that hands every request to the callback; null on failure.
ov_http_handler* ov_http_handler_new(ov_http_request_callback callback, gpointer user_data);

// Releases the endpoint. Never waits for the GLib thread: no callback starts
// after it returns, while one already running finishes on its own.
void ov_http_handler_free(ov_http_handler* handler);

G_END_DECLS
