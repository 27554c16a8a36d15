// A minimal HTTP/1.1 client for tests: one request per connection, over
// loopback, to the HTTP endpoint stand-in.
//
//   ovhttp::testing::HttpReply reply = ovhttp::testing::post(url, R"({"method": "getData"})");
//   reply.status == 200, reply.header("Content-Type") == "application/json"
#pragma once

#include <functional>
#include <string>

namespace ovhttp::testing {

struct HttpReply {
  bool received = false;  // false: no reply at all (refused, closed, timed out)
  int status = 0;
  std::string headers;    // the header lines as sent
  std::string body;
  // Without a reply, the errno of the step that failed (ECONNREFUSED,
  // ECONNRESET: reset by the server, EAGAIN: timed out); 0 when the server
  // closed the connection cleanly.
  int error = 0;

  // The value of the first header of that name (any case); empty when none.
  std::string header(const std::string& name) const;
};

// How the client ends its connection.
enum class Closing {
  asked,      // asks with "Connection: close" and reads until the server closes
  unasked,    // as curl does by default: no "Connection: close", closes once the reply is in
  beforeReply // no "Connection: close", closes as soon as the request is sent
};

// url: "http://host:port/path". Waits at most timeoutMs for the whole reply.
// `sent` is called once the whole request is sent, before the reply is read.
HttpReply request(const std::string& url, const std::string& method, const std::string& body,
                  int timeoutMs = 60000, const std::function<void()>& sent = {}, Closing closing = Closing::asked);
inline HttpReply post(const std::string& url, const std::string& body) { return request(url, "POST", body); }

// The same URL with another path.
std::string withPath(const std::string& url, const std::string& path);

}  // namespace ovhttp::testing
