#include "platform/ovhttp/ovhttp.h"

#include <glib/gstdio.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "platform/ovhttp/ovhttp_control.h"

#ifdef OVHTTP_WITH_SOUP
#include <libsoup/soup.h>
#endif

namespace {

struct Endpoint {
  ov_http_request_callback callback = nullptr;
  gpointer userData = nullptr;
  ov_http_handler* handle = nullptr;
  std::mutex closeMutex;
  bool closed = false;  // guarded by closeMutex
#ifdef OVHTTP_WITH_SOUP
  // Touched on the GLib thread only, once created.
  SoupServer* server = nullptr;
  int inFlight = 0;
  // Requests begun on an accepted connection (from its acceptance, before a
  // byte has come) and not yet finished or aborted.
  int started = 0;
  // Written before the endpoint is published, read-only afterwards.
  std::string url;
  std::vector<std::string> addresses;
#endif
};

// Open endpoints, newest last.
std::mutex registryMutex;
std::vector<std::shared_ptr<Endpoint>> registry;  // guarded by registryMutex

std::shared_ptr<Endpoint> newestOpen() {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (registry.empty()) return nullptr;
  return registry.back();
}

// The callback runs only while the endpoint is open; the check and the
// close share a short lock, never held across the callback.
bool runCallback(Endpoint& endpoint, const char* path, const char* request, GOutputStream* output) {
  {
    std::lock_guard<std::mutex> lock(endpoint.closeMutex);
    if (endpoint.closed) return false;
  }
  endpoint.callback(endpoint.handle, path, request, endpoint.userData, output);
  return true;
}

std::string writtenBytes(GOutputStream* output) {
  GMemoryOutputStream* memory = G_MEMORY_OUTPUT_STREAM(output);
  const char* data = static_cast<const char*>(g_memory_output_stream_get_data(memory));
  return std::string(data != nullptr ? data : "", g_memory_output_stream_get_data_size(memory));
}

#ifdef OVHTTP_WITH_SOUP

const char* const portFile = "/sim/http.port";
const char* const urlFile = "/sim/http.url";

guint16 configuredPort() {
  gchar* text = nullptr;
  guint16 port = 0;
  if (g_file_get_contents(ovk::devicePath(portFile).c_str(), &text, nullptr, nullptr)) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0 && value < 65536) port = static_cast<guint16>(value);
  }
  g_free(text);
  return port;
}

void writeUrlFile(const std::string& url) {
  const std::string path = ovk::devicePath(urlFile);
  gchar* directory = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(directory, 0755);
  g_free(directory);
  const std::string content = url + "\n";
  if (!g_file_set_contents(path.c_str(), content.c_str(), static_cast<gssize>(content.size()), nullptr)) {
    ovk::log::write(LOG_WARNING, "ovhttp: could not write %s\n", path.c_str());
  }
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return g_ascii_strcasecmp(a.c_str(), b) == 0;
}

// Turns the CGI header block the callback wrote into the HTTP reply.
void sendCgiReply(SoupServerMessage* message, const std::string& written) {
  const size_t end = written.find("\r\n\r\n");
  if (end == std::string::npos) {
    soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  std::string contentType;
  guint status = SOUP_STATUS_OK;
  std::string reason;
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  size_t start = 0;
  while (start < end) {
    size_t lineEnd = written.find("\r\n", start);
    const std::string line = written.substr(start, lineEnd - start);
    start = lineEnd + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, std::min(value.find_first_not_of(' '), value.size()));
    if (equalsIgnoringCase(name, "Status")) {
      char* rest = nullptr;
      const long code = std::strtol(value.c_str(), &rest, 10);
      if (code >= 100 && code < 600) status = static_cast<guint>(code);
      reason = rest != nullptr ? std::string(rest) : std::string();
      reason.erase(0, std::min(reason.find_first_not_of(' '), reason.size()));
    } else if (equalsIgnoringCase(name, "Content-Type")) {
      contentType = value;
    } else {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
  }
  soup_server_message_set_status(message, status, reason.empty() ? nullptr : reason.c_str());
  const std::string body = written.substr(end + 4);
  soup_server_message_set_response(message, contentType.empty() ? nullptr : contentType.c_str(), SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

void onFinished(SoupServerMessage*, gpointer data) { static_cast<Endpoint*>(data)->inFlight--; }

void onRequestStarted(SoupServer*, SoupServerMessage*, gpointer data) { static_cast<Endpoint*>(data)->started++; }
void onRequestEnded(SoupServer*, SoupServerMessage*, gpointer data) { static_cast<Endpoint*>(data)->started--; }

void onSoupRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  Endpoint& endpoint = *static_cast<Endpoint*>(data);
  if (std::strcmp(path, ovhttp::requestPath) != 0) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  if (std::strcmp(soup_server_message_get_method(message), SOUP_METHOD_POST) != 0) {
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Allow", "POST");
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
  const std::string request(bytes != nullptr ? bytes : "", size);
  g_bytes_unref(body);

  GOutputStream* output = g_memory_output_stream_new_resizable();
  endpoint.inFlight++;
  g_signal_connect(message, "finished", G_CALLBACK(onFinished), &endpoint);
  if (runCallback(endpoint, path, request.c_str(), output)) {
    sendCgiReply(message, writtenBytes(output));
  } else {
    soup_server_message_set_status(message, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
  }
  g_object_unref(output);
}

// A socket listening on the loopback port with the backlog a camera's web
// server has: while the callback holds the GLib thread, the clients that
// connect meanwhile wait in the kernel's queue for their turn instead of
// having their connections dropped (GLib's default backlog is 10).
GSocket* listeningSocket(GError** error) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) return nullptr;
  g_socket_set_listen_backlog(socket, SOMAXCONN);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, configuredPort());
  g_object_unref(loopback);
  const bool listening = g_socket_bind(socket, address, TRUE, error) && g_socket_listen(socket, error);
  g_object_unref(address);
  if (!listening) g_clear_object(&socket);
  return socket;
}

bool startServer(Endpoint& endpoint) {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, onSoupRequest, &endpoint, nullptr);
  g_signal_connect(server, "request-started", G_CALLBACK(onRequestStarted), &endpoint);
  g_signal_connect(server, "request-finished", G_CALLBACK(onRequestEnded), &endpoint);
  g_signal_connect(server, "request-aborted", G_CALLBACK(onRequestEnded), &endpoint);
  GError* error = nullptr;
  GSocket* socket = listeningSocket(&error);
  const bool listening =
      socket != nullptr && soup_server_listen_socket(server, socket, static_cast<SoupServerListenOptions>(0), &error);
  if (socket != nullptr) g_object_unref(socket);
  if (!listening) {
    ovk::log::write(LOG_ERR, "ovhttp: could not listen: %s\n", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(server);
    return false;
  }
  GSList* listeners = soup_server_get_listeners(server);
  for (GSList* item = listeners; item != nullptr; item = item->next) {
    GSocketAddress* local = g_socket_get_local_address(G_SOCKET(item->data), nullptr);
    if (local == nullptr) continue;
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
    const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    endpoint.addresses.push_back(std::string(host) + ":" + std::to_string(port));
    if (endpoint.url.empty()) endpoint.url = "http://" + std::string(host) + ":" + std::to_string(port) + ovhttp::requestPath;
    g_free(host);
    g_object_unref(local);
  }
  g_slist_free(listeners);
  endpoint.server = server;
  writeUrlFile(endpoint.url);
  return true;
}

// Runs a function on the GLib default context and waits for it: directly
// when no other thread runs the context, else on that thread.
struct Invocation {
  Endpoint* endpoint;
  bool result = false;
  bool done = false;
  std::mutex mutex;
  std::condition_variable doneChanged;
};

gboolean startOnContext(gpointer data) {
  Invocation& invocation = *static_cast<Invocation*>(data);
  const bool result = startServer(*invocation.endpoint);
  std::lock_guard<std::mutex> lock(invocation.mutex);
  invocation.result = result;
  invocation.done = true;
  invocation.doneChanged.notify_all();
  return G_SOURCE_REMOVE;
}

bool startOnGLibThread(Endpoint& endpoint) {
  Invocation invocation;
  invocation.endpoint = &endpoint;
  g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, startOnContext, &invocation, nullptr);
  std::unique_lock<std::mutex> lock(invocation.mutex);
  invocation.doneChanged.wait(lock, [&] { return invocation.done; });
  return invocation.result;
}

gboolean markTimeUp(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Replies in progress may still be on their way out, and clients that
// connected while the callback held the GLib thread wait in the listening
// queue: answer them (503 once the endpoint is closed) for a short while
// before the connections close, as a web server answers the requests it took
// when the program behind it stops, rather than reset them.
const guint flushLimitMs = 1000;
const int closingRounds = 100;

bool connectionsWaiting(SoupServer* server) {
  GSList* listeners = soup_server_get_listeners(server);
  bool waiting = false;
  for (GSList* item = listeners; item != nullptr && !waiting; item = item->next) {
    waiting = (g_socket_condition_check(G_SOCKET(item->data), G_IO_IN) & G_IO_IN) != 0;
  }
  g_slist_free(listeners);
  return waiting;
}

// From here on the listening sockets drop every new connection's first
// packet (a SYN): a client that connects now is refused once the endpoint has
// closed (its SYN is sent again a second later), while every connection the
// kernel took before, finished handshakes included, waits in the queue and is
// answered. Closing a listening socket resets what waits in its queue.
void refuseNewConnections(SoupServer* server) {
  static sock_filter dropSyn[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the TCP flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  static const sock_fprog program = {sizeof dropSyn / sizeof dropSyn[0], dropSyn};
  GSList* listeners = soup_server_get_listeners(server);
  for (GSList* item = listeners; item != nullptr; item = item->next) {
    if (setsockopt(g_socket_get_fd(G_SOCKET(item->data)), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                   sizeof program) != 0) {
      ovk::log::write(LOG_WARNING, "ovhttp: could not hold back new connections: %s\n", g_strerror(errno));
    }
  }
  g_slist_free(listeners);
}

void answerWhatIsQueued(Endpoint& endpoint) {
  refuseNewConnections(endpoint.server);
  bool timeUp = false;
  GSource* limit = g_timeout_source_new(flushLimitMs);
  g_source_set_callback(limit, markTimeUp, &timeUp, nullptr);
  g_source_attach(limit, nullptr);
  while (!timeUp) {
    if (g_main_context_iteration(nullptr, FALSE)) continue;
    if (endpoint.inFlight == 0 && endpoint.started <= 0 && !connectionsWaiting(endpoint.server)) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_destroy(limit);
  g_source_unref(limit);
}

gboolean disposeServer(gpointer data) {
  auto* held = static_cast<std::shared_ptr<Endpoint>*>(data);
  Endpoint& endpoint = **held;
  answerWhatIsQueued(endpoint);
  soup_server_disconnect(endpoint.server);
  g_object_unref(endpoint.server);
  endpoint.server = nullptr;
  // Closing connections finish in sources of their own; the loop may end
  // right after this one, so let those run now.
  for (int round = 0; round < closingRounds && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
  delete held;
  return G_SOURCE_REMOVE;
}

#endif  // OVHTTP_WITH_SOUP

}  // namespace

struct ov_http_handler {
  std::shared_ptr<Endpoint> endpoint;
};

ov_http_handler* ov_http_handler_new(ov_http_request_callback callback, gpointer user_data) {
  if (callback == nullptr) return nullptr;
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->callback = callback;
  endpoint->userData = user_data;
  auto* handle = new ov_http_handler{endpoint};
  endpoint->handle = handle;
#ifdef OVHTTP_WITH_SOUP
  if (!startOnGLibThread(*endpoint)) {
    delete handle;
    return nullptr;
  }
#endif
  std::lock_guard<std::mutex> lock(registryMutex);
  registry.push_back(endpoint);
  return handle;
}

void ov_http_handler_free(ov_http_handler* handler) {
  if (handler == nullptr) return;
  std::shared_ptr<Endpoint> endpoint = handler->endpoint;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(std::remove(registry.begin(), registry.end(), endpoint), registry.end());
  }
  {
    std::lock_guard<std::mutex> lock(endpoint->closeMutex);
    endpoint->closed = true;
  }
  endpoint->handle = nullptr;
  delete handler;
#ifdef OVHTTP_WITH_SOUP
  // The server belongs to the GLib thread, which may be inside a callback
  // that waits for our caller: hand it over without waiting. The priority
  // is above that of the loop's quit, so it runs before the loop ends.
  GSource* disposal = g_idle_source_new();
  g_source_set_priority(disposal, G_PRIORITY_HIGH - 1);
  g_source_set_callback(disposal, disposeServer, new std::shared_ptr<Endpoint>(endpoint), nullptr);
  g_source_attach(disposal, nullptr);
  g_source_unref(disposal);
#endif
}

namespace ovhttp {

std::optional<std::string> postForTest(const std::string& body) {
  std::shared_ptr<Endpoint> endpoint = newestOpen();
  if (!endpoint) return std::nullopt;
  GOutputStream* output = g_memory_output_stream_new_resizable();
  const bool ran = runCallback(*endpoint, requestPath, body.c_str(), output);
  std::string written = writtenBytes(output);
  g_object_unref(output);
  if (!ran) return std::nullopt;
  return written;
}

bool hasServerForTest() {
#ifdef OVHTTP_WITH_SOUP
  return true;
#else
  return false;
#endif
}

std::string urlForTest() {
#ifdef OVHTTP_WITH_SOUP
  if (std::shared_ptr<Endpoint> endpoint = newestOpen()) return endpoint->url;
#endif
  return {};
}

std::vector<std::string> listeningAddressesForTest() {
#ifdef OVHTTP_WITH_SOUP
  if (std::shared_ptr<Endpoint> endpoint = newestOpen()) return endpoint->addresses;
#endif
  return {};
}

}  // namespace ovhttp
