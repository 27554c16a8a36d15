// The process-wide dispatcher of the HTTP API: the list of method handlers
// and the one request callback registered with the endpoint library.
//
//   CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
//   CGI_Handler::insertMethodHandlerFront(...);          // asked before the ones inserted earlier
//   CGI_Handler::start(versions);                        // registers onRequest
//   ...
//   CGI_Handler::stop();
//
// A request body that does not parse is cut after its last "}" before the
// final character until it does; one that never parses gets the "2001"
// reply. Otherwise the first handler whose canHandle accepts the "method"
// writes the reply, behind "Content-Type: application/json\r\n" and
// "Status: 200 OK\r\n\r\n". A handler that lets an exception out is answered
// "1000" and the process goes on.
//
// Requests come one at a time on the GLib main-loop thread. stop never
// waits for that thread; a handler that a request still runs stays alive
// until its reply is written. A request that reaches the handler search
// after stop (a large body still being parsed when the stop came) is not
// begun: it gets "Status: 503 Service Unavailable\r\n\r\n" and no JSON, as
// the endpoint answers the requests it has not begun.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/cgi/CGI_MethodHandler.h"
#include "api/version/API_VersionHandler.h"
#include "platform/ovhttp/ovhttp.h"

namespace scw {

class CGI_Handler {
 public:
  CGI_Handler() = delete;

  // False, registering nothing, when already started, when a version text
  // does not read, or when the endpoint cannot be made.
  static bool start(const std::set<std::string>& versions);
  static void stop();
  // Null is ignored.
  static void insertMethodHandlerFront(std::shared_ptr<CGI_MethodHandler> handler);

  // The endpoint library's callback; uses the request text and the output stream.
  static void onRequest(ov_http_handler* handler, const gchar* path, const gchar* request, gpointer userData,
                        GOutputStream* output);

  // The body as it goes on: whole when it parses, else the prefix that the
  // cutting rule leaves (empty when none parses). Linear in its length.
  static std::string makeParseable(const std::string& body);

  // Called in the callback after the method is read, before the handler
  // search; null removes it.
  static void setBeforeDispatchHookForTest(std::function<void()> hook);

 private:
  static std::mutex lock;
  static ov_http_handler* endpoint;                                // guarded by lock
  static std::deque<std::shared_ptr<CGI_MethodHandler>> handlers;  // guarded by lock
  static API_VersionHandler versionHandler;                        // guarded by lock
  static std::function<void()> beforeDispatchHook;                 // guarded by lock
};

}  // namespace scw
