// Test and demo control of the HTTP endpoint stand-in.
//
// The server (host tree only) listens on 127.0.0.1, on the port in
// DEVICE_ROOT/sim/http.port (missing or 0: any free port), and writes its URL
// to DEVICE_ROOT/sim/http.url once it listens. POST on the one path hands the
// body to the callback; other paths answer 404, other methods 405, and a
// callback that writes no CGI header block gives 500.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovhttp {

// The most connections the server holds. A client beyond them takes the
// place of the one that has waited longest without a request under way, once
// that one has waited idleGrace (on the clock facade); otherwise it waits in
// the listening queue until there is one, or one ends. Every reply closes
// its connection.
inline constexpr int maxConnections = 32;
inline constexpr std::chrono::seconds idleGrace{1};

// A request whose headers are in but whose body is not, this long after the
// headers (on the clock facade), is answered 408 and its connection closed.
inline constexpr std::chrono::seconds bodyTimeout{5};

// The descriptors the server leaves the program: it takes no new connection
// while no more than these are free, giving up idle connections first (as
// above); a client it cannot take waits in the listening queue while a
// connection it holds may end or give way, and is closed at once otherwise.
inline constexpr int descriptorReserve = 8;

// The path the server answers on.
inline constexpr const char* requestPath = "/local/scenewatch/api.cgi";

// Hands the body to the callback of the newest endpoint still open, in the
// calling thread, and returns the bytes the callback wrote; no value when no
// endpoint is open. Works in every tree.
std::optional<std::string> postForTest(const std::string& body);

// True when this build serves HTTP.
bool hasServerForTest();

// The URL requests go to for the newest open endpoint; empty when there is
// none or no server.
std::string urlForTest();

// The addresses the newest open endpoint listens on ("127.0.0.1:port").
std::vector<std::string> listeningAddressesForTest();

}  // namespace ovhttp
