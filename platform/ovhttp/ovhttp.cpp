#include "platform/ovhttp/ovhttp.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"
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
  // Written before the endpoint is published, read-only afterwards.
  std::string url;
  std::vector<std::string> addresses;
  // The endpoint accepts its connections itself, so that it knows each one
  // and holds no more than it may (GLib thread only).
  GSocket* listener = nullptr;
  GSource* incoming = nullptr;  // null while accepting waits for room
  GSource* retry = nullptr;
  GSource* bodyWatch = nullptr;  // runs while a request's body is awaited
  int spare = -1;               // held to turn a client away when none is left
  bool shortLogged = false;
  bool stopping = false;        // nothing is watched again
  struct Connection {
    GSocketConnection* stream;
    GSocketAddress* remote;
    bool busy;                  // a request's headers are in, its reply not out
    std::uint64_t lastActive;
    ovk::clock::SteadyTime idleSince;
    bool bodyAwaited = false;   // its headers are in, its body not yet
    ovk::clock::SteadyTime bodyDue{};
  };
  std::list<Connection> connections;
  std::uint64_t activity = 0;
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

bool sameAddress(GSocketAddress* a, GSocketAddress* b) {
  if (a == b) return true;
  if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
  GInetSocketAddress* x = G_INET_SOCKET_ADDRESS(a);
  GInetSocketAddress* y = G_INET_SOCKET_ADDRESS(b);
  return g_inet_socket_address_get_port(x) == g_inet_socket_address_get_port(y) &&
         g_inet_address_equal(g_inet_socket_address_get_address(x), g_inet_socket_address_get_address(y));
}

Endpoint::Connection* connectionOf(Endpoint& endpoint, SoupServerMessage* message) {
  GSocketAddress* remote = soup_server_message_get_remote_address(message);
  if (remote == nullptr) return nullptr;
  for (Endpoint::Connection& connection : endpoint.connections) {
    if (sameAddress(connection.remote, remote)) return &connection;
  }
  return nullptr;
}

void watchBodies(Endpoint& endpoint);

void onGotHeaders(SoupServerMessage* message, gpointer data) {
  Endpoint& endpoint = *static_cast<Endpoint*>(data);
  if (Endpoint::Connection* connection = connectionOf(endpoint, message)) {
    connection->busy = true;
    connection->bodyAwaited = true;
    connection->bodyDue = ovk::clock::steadyNow() + ovhttp::bodyTimeout;
    watchBodies(endpoint);
  }
}

void onGotBody(SoupServerMessage* message, gpointer data) {
  if (Endpoint::Connection* connection = connectionOf(*static_cast<Endpoint*>(data), message)) {
    connection->bodyAwaited = false;
  }
}

// libsoup 3.2 never ends a kept-alive connection that its client closes
// while it waits for the next request: it reads the end, stops watching and
// keeps the socket and its state for good. So every reply closes its
// connection, the one way the library ends a connection itself.
void onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer data) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
  g_signal_connect(message, "got-headers", G_CALLBACK(onGotHeaders), data);
  g_signal_connect(message, "got-body", G_CALLBACK(onGotBody), data);
}

void resumeIncoming(Endpoint& endpoint);

// A connection has room again: a client waiting for it is taken.
void onRequestEnded(SoupServer*, SoupServerMessage* message, gpointer data) {
  Endpoint& endpoint = *static_cast<Endpoint*>(data);
  if (Endpoint::Connection* connection = connectionOf(endpoint, message)) {
    connection->busy = false;
    connection->bodyAwaited = false;
    connection->lastActive = ++endpoint.activity;
    connection->idleSince = ovk::clock::steadyNow();
  }
  resumeIncoming(endpoint);
}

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

void closeConnection(Endpoint::Connection& connection) {
  g_io_stream_close(G_IO_STREAM(connection.stream), nullptr, nullptr);
  g_object_unref(connection.stream);
  g_object_unref(connection.remote);
}

// Forgets the connections that libsoup has closed.
void forgetEnded(Endpoint& endpoint) {
  for (auto connection = endpoint.connections.begin(); connection != endpoint.connections.end();) {
    if (g_socket_is_closed(g_socket_connection_get_socket(connection->stream))) {
      closeConnection(*connection);
      connection = endpoint.connections.erase(connection);
    } else {
      ++connection;
    }
  }
}

// Whether a request's first bytes wait to be read: a client just taken
// whose request the server has not looked at yet is not idle.
bool requestArriving(const Endpoint::Connection& connection) {
  char byte;
  return ::recv(g_socket_get_fd(g_socket_connection_get_socket(connection.stream)), &byte, 1,
                MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Closes the connection that has waited longest without a request under
// way, once it has waited a while: a client gets the time to send its
// request, and clients that reconnect at once do not take turns at the
// thread's full speed. False when there is none.
bool closeIdlest(Endpoint& endpoint) {
  const ovk::clock::SteadyTime idleBefore = ovk::clock::steadyNow() - ovhttp::idleGrace;
  auto idlest = endpoint.connections.end();
  for (auto connection = endpoint.connections.begin(); connection != endpoint.connections.end(); ++connection) {
    if (!connection->busy && connection->idleSince <= idleBefore &&
        (idlest == endpoint.connections.end() || connection->lastActive < idlest->lastActive) &&
        !requestArriving(*connection)) {
      idlest = connection;
    }
  }
  if (idlest == endpoint.connections.end()) return false;
  closeConnection(*idlest);
  endpoint.connections.erase(idlest);
  return true;
}

// A request whose body has not come within its time is answered 408 and
// its connection closed, as web servers do, so that clients that stall
// after their headers hold no connection for long.
const guint bodyWatchMs = 250;
const char bodyTimedOut[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

gboolean timeOutBodies(gpointer data) {
  Endpoint& endpoint = *static_cast<Endpoint*>(data);
  const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
  bool awaited = false, closed = false;
  for (auto connection = endpoint.connections.begin(); connection != endpoint.connections.end();) {
    if (connection->bodyAwaited && now >= connection->bodyDue) {
      g_socket_send_with_blocking(g_socket_connection_get_socket(connection->stream), bodyTimedOut,
                                  sizeof bodyTimedOut - 1, FALSE, nullptr, nullptr);
      closeConnection(*connection);
      connection = endpoint.connections.erase(connection);
      closed = true;
      continue;
    }
    awaited = awaited || connection->bodyAwaited;
    ++connection;
  }
  if (closed) resumeIncoming(endpoint);
  if (awaited) return G_SOURCE_CONTINUE;
  g_source_unref(endpoint.bodyWatch);
  endpoint.bodyWatch = nullptr;
  return G_SOURCE_REMOVE;
}

void watchBodies(Endpoint& endpoint) {
  if (endpoint.stopping || endpoint.bodyWatch != nullptr) return;
  endpoint.bodyWatch = g_timeout_source_new(bodyWatchMs);
  g_source_set_callback(endpoint.bodyWatch, timeOutBodies, &endpoint, nullptr);
  g_source_attach(endpoint.bodyWatch, nullptr);
}

void hand(Endpoint& endpoint, int fd) {
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (socket == nullptr) {
    ::close(fd);
    return;
  }
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  if (local == nullptr || remote == nullptr) {
    if (local != nullptr) g_object_unref(local);
    if (remote != nullptr) g_object_unref(remote);
    g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
    g_object_unref(stream);
    return;
  }
  // Known before libsoup starts its first request, which it does at once.
  endpoint.connections.push_back({stream, remote, false, ++endpoint.activity, ovk::clock::steadyNow()});
  if (!soup_server_accept_iostream(endpoint.server, G_IO_STREAM(stream), local, remote, nullptr)) {
    closeConnection(endpoint.connections.back());
    endpoint.connections.pop_back();
  }
  g_object_unref(local);
}

gboolean onIncoming(GSocket*, GIOCondition, gpointer data);

void watchIncoming(Endpoint& endpoint) {
  endpoint.incoming = g_socket_create_source(endpoint.listener, G_IO_IN, nullptr);
  g_source_set_callback(endpoint.incoming, G_SOURCE_FUNC(onIncoming), &endpoint, nullptr);
  g_source_attach(endpoint.incoming, nullptr);
}

void unwatchIncoming(Endpoint& endpoint) {
  for (GSource** source : {&endpoint.incoming, &endpoint.retry}) {
    if (*source == nullptr) continue;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
}

// While clients wait for room, the queue is looked at again this often,
// and at once when a request ends.
const guint shortRetryMs = 200;

gboolean retryIncoming(gpointer data) {
  Endpoint& endpoint = *static_cast<Endpoint*>(data);
  g_source_unref(endpoint.retry);
  endpoint.retry = nullptr;
  watchIncoming(endpoint);
  return G_SOURCE_REMOVE;
}

// The clients wait in the listening queue instead of waking the thread
// again and again.
void waitForRoom(Endpoint& endpoint) {
  unwatchIncoming(endpoint);
  endpoint.retry = g_timeout_source_new(shortRetryMs);
  g_source_set_callback(endpoint.retry, retryIncoming, &endpoint, nullptr);
  g_source_attach(endpoint.retry, nullptr);
}

void resumeIncoming(Endpoint& endpoint) {
  if (endpoint.stopping || endpoint.incoming != nullptr || endpoint.listener == nullptr) return;
  unwatchIncoming(endpoint);
  watchIncoming(endpoint);
}

bool connectionsWaiting(Endpoint& endpoint) {
  return (g_socket_condition_check(endpoint.listener, G_IO_IN) & G_IO_IN) != 0;
}

// The descriptors this process may still open. Counting them takes one:
// none left reads as 0, no way to count as plenty.
long freeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
  DIR* open = opendir("/proc/self/fd");
  if (open == nullptr) return errno == EMFILE || errno == ENFILE ? 0 : LONG_MAX;
  long count = -1;  // the listing's own
  while (const dirent* entry = readdir(open)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(open);
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, LONG_MAX)) - count;
}

// No descriptor for a waiting client, and no connection to give one up
// soon: the client is turned away with the spare descriptor, or, without
// it, the clients wait in the queue a little while.
bool turnAway(Endpoint& endpoint, const char* why) {
  if (!endpoint.shortLogged) {
    ovk::log::write(LOG_WARNING, "ovhttp: no descriptor for a new connection (%s): turning clients away\n", why);
    endpoint.shortLogged = true;
  }
  if (endpoint.spare >= 0) {
    ::close(endpoint.spare);
    const int fd = ::accept4(g_socket_get_fd(endpoint.listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    endpoint.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return true;
  }
  waitForRoom(endpoint);
  return false;
}

// No descriptor for the waiting clients: they wait while a connection the
// endpoint holds may end or give way, else they are turned away.
bool noRoom(Endpoint& endpoint, const char* why) {
  if (endpoint.connections.empty()) return turnAway(endpoint, why);
  waitForRoom(endpoint);
  return false;
}

// Accepts one waiting client; false when there is none, or no room for it
// yet. Room is a connection below the bound and more descriptors free than
// the program's reserve, idle connections giving way for either.
bool acceptOne(Endpoint& endpoint) {
  forgetEnded(endpoint);
  if (!connectionsWaiting(endpoint)) return false;
  if (endpoint.connections.size() >= static_cast<std::size_t>(ovhttp::maxConnections) && !closeIdlest(endpoint)) {
    waitForRoom(endpoint);
    return false;
  }
  long free = freeDescriptors();
  while (free <= ovhttp::descriptorReserve && closeIdlest(endpoint)) ++free;
  if (free <= ovhttp::descriptorReserve) {
    return noRoom(endpoint, (std::to_string(ovhttp::descriptorReserve) + " kept for the program").c_str());
  }
  const int fd = ::accept4(g_socket_get_fd(endpoint.listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return true;
    return closeIdlest(endpoint) || noRoom(endpoint, g_strerror(error));
  }
  endpoint.shortLogged = false;
  hand(endpoint, fd);
  return true;
}

// A few clients per wake-up, so that requests under way get their turn.
const int acceptsPerWake = 16;

gboolean onIncoming(GSocket*, GIOCondition, gpointer data) {
  Endpoint& endpoint = *static_cast<Endpoint*>(data);
  for (int i = 0; i < acceptsPerWake && endpoint.incoming != nullptr; ++i) {
    if (!acceptOne(endpoint)) break;
  }
  return G_SOURCE_CONTINUE;
}

bool startServer(Endpoint& endpoint) {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, onSoupRequest, &endpoint, nullptr);
  g_signal_connect(server, "request-started", G_CALLBACK(onRequestStarted), &endpoint);
  g_signal_connect(server, "request-finished", G_CALLBACK(onRequestEnded), &endpoint);
  g_signal_connect(server, "request-aborted", G_CALLBACK(onRequestEnded), &endpoint);
  GError* error = nullptr;
  GSocket* socket = listeningSocket(&error);
  if (socket == nullptr) {
    ovk::log::write(LOG_ERR, "ovhttp: could not listen: %s\n", error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(server);
    return false;
  }
  g_socket_set_blocking(socket, FALSE);
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  if (local != nullptr) {
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
    const std::string address = std::string(host) + ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)));
    endpoint.addresses.push_back(address);
    endpoint.url = "http://" + address + ovhttp::requestPath;
    g_free(host);
    g_object_unref(local);
  }
  endpoint.server = server;
  endpoint.listener = socket;
  endpoint.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  watchIncoming(endpoint);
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

// From here on the listening sockets drop every new connection's first
// packet (a SYN): a client that connects now is refused once the endpoint has
// closed (its SYN is sent again a second later), while every connection the
// kernel took before, finished handshakes included, waits in the queue and is
// answered. Closing a listening socket resets what waits in its queue.
void refuseNewConnections(Endpoint& endpoint) {
  static sock_filter dropSyn[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the TCP flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  static const sock_fprog program = {sizeof dropSyn / sizeof dropSyn[0], dropSyn};
  if (setsockopt(g_socket_get_fd(endpoint.listener), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    ovk::log::write(LOG_WARNING, "ovhttp: could not hold back new connections: %s\n", g_strerror(errno));
  }
}

void answerWhatIsQueued(Endpoint& endpoint) {
  refuseNewConnections(endpoint);
  bool timeUp = false;
  GSource* limit = g_timeout_source_new(flushLimitMs);
  g_source_set_callback(limit, markTimeUp, &timeUp, nullptr);
  g_source_attach(limit, nullptr);
  while (!timeUp) {
    if (g_main_context_iteration(nullptr, FALSE)) continue;
    forgetEnded(endpoint);
    if (endpoint.inFlight == 0 && endpoint.connections.empty() && !connectionsWaiting(endpoint)) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_destroy(limit);
  g_source_unref(limit);
}

gboolean disposeServer(gpointer data) {
  auto* held = static_cast<std::shared_ptr<Endpoint>*>(data);
  Endpoint& endpoint = **held;
  answerWhatIsQueued(endpoint);
  endpoint.stopping = true;
  unwatchIncoming(endpoint);
  if (endpoint.bodyWatch != nullptr) {
    g_source_destroy(endpoint.bodyWatch);
    g_source_unref(endpoint.bodyWatch);
    endpoint.bodyWatch = nullptr;
  }
  soup_server_disconnect(endpoint.server);
  g_object_unref(endpoint.server);
  endpoint.server = nullptr;
  g_socket_close(endpoint.listener, nullptr);
  g_clear_object(&endpoint.listener);
  for (Endpoint::Connection& connection : endpoint.connections) closeConnection(connection);
  endpoint.connections.clear();
  if (endpoint.spare >= 0) ::close(endpoint.spare);
  endpoint.spare = -1;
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
