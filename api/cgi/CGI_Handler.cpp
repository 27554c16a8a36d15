#include "api/cgi/CGI_Handler.h"

#include <exception>
#include <utility>

#include "api/cgi/CGI_Request.h"
#include "api/status/CGI_Conversion.h"
#include "app/json/Json.h"
#include "ovk/sys/Log.h"

namespace scw {

std::mutex CGI_Handler::lock;
ov_http_handler* CGI_Handler::endpoint = nullptr;
std::deque<std::shared_ptr<CGI_MethodHandler>> CGI_Handler::handlers;
API_VersionHandler CGI_Handler::versionHandler;
std::function<void()> CGI_Handler::beforeDispatchHook;

namespace {

// Set by stop, cleared by start; guarded by CGI_Handler::lock.
bool endpointStopped = false;

void writeReply(GOutputStream* output, const std::string& reply) {
  GDataOutputStream* stream = g_data_output_stream_new(output);
  g_data_output_stream_put_string(stream, "Content-Type: application/json\r\n", nullptr, nullptr);
  g_data_output_stream_put_string(stream, "Status: 200 OK\r\n\r\n", nullptr, nullptr);
  g_data_output_stream_put_string(stream, reply.c_str(), nullptr, nullptr);
  g_object_unref(stream);
}

// No handler runs any more: the request is not begun, and nothing changes.
void writeUnavailable(GOutputStream* output) {
  GDataOutputStream* stream = g_data_output_stream_new(output);
  g_data_output_stream_put_string(stream, "Status: 503 Service Unavailable\r\n\r\n", nullptr, nullptr);
  g_object_unref(stream);
}

bool parses(const std::string& text) { return static_cast<bool>(Json::decode(text.c_str())); }

}  // namespace

std::string CGI_Handler::makeParseable(const std::string& body) {
  if (parses(body)) return body;
  // Every shorter candidate ends with "}", so only an object can make it
  // parse: the first JSON value of the body, when it is an object that ends
  // before the body's last character. Values end where they end, so no
  // other cut can parse, and this one parses alone.
  json_error_t error;
  Json::Ptr first(json_loads(body.c_str(), JSON_DISABLE_EOF_CHECK, &error), &Json::decref);
  if (!first || !json_is_object(first.get())) return {};
  const size_t end = static_cast<size_t>(error.position);
  if (end == 0 || end >= body.size() || body[end - 1] != '}') return {};
  return body.substr(0, end);
}

bool CGI_Handler::start(const std::set<std::string>& versions) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (endpoint != nullptr) {
      ovk::log::write(LOG_WARNING, "The CGI is already started\n");
      return false;
    }
    versionHandler = API_VersionHandler(versions);
    if (!versionHandler.isValid()) {
      versionHandler = API_VersionHandler();
      return false;
    }
  }
  // Not under the lock: making the endpoint may wait for the GLib thread,
  // where a callback may wait for the lock.
  ov_http_handler* made = ov_http_handler_new(onRequest, nullptr);
  std::lock_guard<std::mutex> guard(lock);
  endpoint = made;
  endpointStopped = false;
  return made != nullptr;
}

void CGI_Handler::stop() {
  std::lock_guard<std::mutex> guard(lock);
  ov_http_handler_free(endpoint);
  endpoint = nullptr;
  endpointStopped = true;
  handlers.clear();
  versionHandler = API_VersionHandler();
}

void CGI_Handler::insertMethodHandlerFront(std::shared_ptr<CGI_MethodHandler> handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> guard(lock);
  handlers.push_front(std::move(handler));
}

void CGI_Handler::setBeforeDispatchHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(lock);
  beforeDispatchHook = std::move(hook);
}

void CGI_Handler::onRequest(ov_http_handler*, const gchar*, const gchar* request, gpointer, GOutputStream* output) {
  const std::string body = makeParseable(request != nullptr ? request : "");
  if (body.empty()) {
    std::string highest;
    {
      std::lock_guard<std::mutex> guard(lock);
      highest = versionHandler.getHighestSupportedVersion().getText();
    }
    writeReply(output, CGI_Response::createErrorResponse(
                           "Unsupported method", "", highest,
                           CGI_Conversion::convertStatusToJsonMessage(CGI_Status::NotJsonScheme),
                           CGI_Conversion::convertStatusToJsonCode(CGI_Status::NotJsonScheme)));
    return;
  }
  const std::string method = Json::getString(Json::decode(body.c_str()).get(), "method");

  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(lock);
    hook = beforeDispatchHook;
  }
  if (hook) hook();

  std::shared_ptr<CGI_MethodHandler> chosen;
  API_VersionHandler versions;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopped = endpointStopped;
    for (const auto& handler : handlers) {
      if (handler->canHandle(method)) {
        chosen = handler;
        break;
      }
    }
    versions = versionHandler;
  }
  if (stopped) return writeUnavailable(output);
  if (!chosen) return;

  std::string reply;
  try {
    reply = chosen->handle(body);
  } catch (...) {
    // No handler may let an exception out; one that does still gets an
    // answer in the envelope, and the program goes on.
    const CGI_RequestHead head = CGI_Request::getHead(Json::decode(body.c_str()));
    const API_Version requested(head.apiVersion);
    API_Version matched = versions.getHighestSupportedVersion(requested.getMajor());
    if (!matched.isValid()) matched = versions.getHighestSupportedVersion();
    reply = CGI_Response::createErrorResponse(head.method, head.context, matched.getText(),
                                              CGI_Conversion::convertStatusToJsonMessage(-1),
                                              CGI_Conversion::convertStatusToJsonCode(-1));
  }
  writeReply(output, reply);
}

}  // namespace scw
