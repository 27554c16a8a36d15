/*
 * Sends a single HTTP/1.1 request over a fresh IPv4 socket and turns the bytes that come back into
 * a status, headers and body. The URL is first split into host, port and path; the reply is then
 * gathered as raw text, which is parsed again after each read when the client has to notice the
 * end of the reply by itself. Failures are reported through the returned reply, as an errno.
 */
#include "platform/ovhttp/testing/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace ovhttp::testing {
namespace {

struct Target {
  std::string host;
  int port = 0;
  std::string path;
};

Target parse(const std::string& url) {
  Target target;
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  target.host = authority.substr(0, colon);
  target.port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  return target;
}

// Leaves the reply untouched until the blank line ending the headers is in, so it can be run on
// partial input.
void parseReply(const std::string& raw, HttpReply& reply) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const size_t firstLine = raw.find("\r\n");
  std::istringstream statusLine(raw.substr(0, firstLine));
  std::string protocol;
  statusLine >> protocol >> reply.status;
  // Keeps the line break of the last header: for "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" this takes 6
  // characters from offset 17, "A: b\r\n".
  reply.headers = raw.substr(firstLine + 2, end + 2 - (firstLine + 2));
  reply.body = raw.substr(end + 4);
  const std::string length = reply.header("Content-Length");
  // Cuts off bytes beyond the announced length but never pads a short body, which lets complete()
  // tell that some are still to come.
  if (!length.empty()) reply.body.resize(std::min(reply.body.size(), static_cast<size_t>(std::atol(length.c_str()))));
  reply.received = true;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos || strcasecmp(line.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    const size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// Whether `raw` holds a whole reply: its headers and as many body bytes as
// they announce.
bool complete(const std::string& raw) {
  HttpReply reply;
  parseReply(raw, reply);
  if (!reply.received) return false;
  const std::string length = reply.header("Content-Length");
  // Without a Content-Length the end can't be known, so the caller reads on until the connection
  // closes or a read fails.
  return !length.empty() && reply.body.size() >= static_cast<size_t>(std::atol(length.c_str()));
}

HttpReply request(const std::string& url, const std::string& method, const std::string& body, int timeoutMs,
                  const std::function<void()>& sent, Closing closing) {
  HttpReply reply;
  const Target target = parse(url);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply.error = errno;
    return reply;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(target.port));
  ::inet_pton(AF_INET, target.host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    reply.error = errno;
    ::close(fd);
    return reply;
  }
  const std::string text = method + " " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" +
                           std::to_string(target.port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + (closing == Closing::asked ? "\r\nConnection: close" : "") +
                           "\r\n\r\n" + body;
  size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (n <= 0) {
      error = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (written == text.size() && sent) sent();
  std::string raw;
  char buffer[4096];
  // Reading goes on even after a failed send, as the server may have answered before closing. With
  // beforeReply nothing is read, so the reply stays unreceived.
  while (closing != Closing::beforeReply && !(closing == Closing::unasked && complete(raw))) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) error = errno;
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  parseReply(raw, reply);
  // A reply that did arrive outweighs an earlier send or read error.
  if (!reply.received) reply.error = error;
  return reply;
}

std::string withPath(const std::string& url, const std::string& path) {
  const size_t scheme = url.find("://");
  // The search starts after "://" so that its slashes aren't taken for the path; with no path in
  // the URL, the new one is appended.
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, slash) + path;
}

}  // namespace ovhttp::testing
