// The HTTP API on the endpoint stand-in: 16 clients on loopback posting
// getSupportedVersions and getConfiguration (20 stored scenarios), a
// connection per request as the endpoint closes each after its reply,
// beside the same server whose callback writes a fixed reply, in the same
// run. Then the worst request body for the cutting rule (a long valid object
// followed by 10 000 "}") through the request callback, beside one parse of
// the same bytes. Also getAccumulatedCounts from the same 16 clients beside
// the fixed reply, and getCountingHistory "15m" over a full 35-day history
// file beside the history reader's own read of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RateKeeper.h"
#include "api/cgi/CGI_Handler.h"
#include "api/counting/CountingHandlers.h"
#include "api/counting/CountingHistoryHandler.h"
#include "api/handlers/ConfigurationHandlers.h"
#include "app/constants/Constants.h"
#include "config/ConfigurationMessages.h"
#include "counting/history/HistoryReader.h"
#include "counting/history/HistoryWriter.h"
#include "counting/scene/CountingScene.h"
#include "platform/ovhttp/ovhttp_control.h"

namespace {

using namespace scw;

const int clients = 16;

std::string versionsRequest() {
  return R"({"apiVersion": "1.6", "context": "bench", "method": "getSupportedVersions"})";
}
std::string configurationRequest() {
  return R"({"apiVersion": "1.6", "context": "bench", "method": "getConfiguration"})";
}
// Scenario 1 here has to match the id under which main sets the scene's counts before the server
// starts.
std::string countsRequest() {
  return R"({"apiVersion": "1.6", "context": "bench", "method": "getAccumulatedCounts", "params": {"scenario": 1}})";
}
std::string historyRequest() {
  return R"({"apiVersion": "1.6", "context": "bench", "method": "getCountingHistory", "params": {"scenario": 1, "resolution": "15m"}})";
}

// Shared by the scenario's configuration, the history writer and the history reader. The names
// appended in writeFullHistory, human and car, are both in this set.
const std::set<std::string> countedClasses = {"human", "car", "truck"};

// Crossline counting scenario 1 for the counted classes.
std::shared_ptr<Message> countingConfiguration() {
  using namespace scw::Config;
  // Id 1 ties three things together: this scenario, the history file written for 1 and the
  // scenario named in historyRequest. Change one and the others must follow.
  CrosslineCountingScenario line(1, "Line", "crosslinecounting", {1}, CountingLine({0.0, -1.0, 0.0, 1.0}, "leftToRight"),
                                 PassthroughThresholdConfiguration(false, 3), AccumulatedCounts{}, EventInterval(false));
  line.objectClassifications = Classifications(countedClasses);
  Scenarios scenarios;
  scenarios.crosslineCountingScenarios.push_back(line);
  return std::make_shared<scw::NewConfigurationMessage>(scw::Configuration({}, scenarios, {}, {}));
}

// A crossline history file of scenario 1 with every one of its 3360 buckets
// filled, the newest one ending now; returns the oldest and newest bucket.
std::pair<unsigned long, unsigned long> writeFullHistory() {
  // 3360 buckets of 900 s make 3,024,000 s, which is 35 days. Main opens its reader with the same
  // id, prefix, bucket count and bucket length.
  scw::CrosslineHistoryWriter writer(1, countedClasses, scw::crosslineCountingHistoryPrefix, 3360, 900);
  // Integer division rounds down to a bucket boundary: 1,000,000 / 900 * 900 gives 999,900.
  const unsigned long newest = static_cast<unsigned long>(std::time(nullptr)) / 900 * 900;
  // Both ends are buckets themselves, so 3360 buckets span only 3359 steps.
  const unsigned long oldest = newest - 3359ul * 900;
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  for (unsigned long t = oldest; t <= newest + 900; t += 900) {
    // 900 leaves 4 when divided by 7, so the human count moves by 4 modulo 7 from bucket to bucket
    // (0, 4, 1, 5, 2, 6, 3) and is sometimes 0. The constant car count keeps such a bucket from
    // being empty.
    writer.append(epoch + boost::posix_time::seconds(static_cast<long>(t)),
                  {{"human", static_cast<unsigned short>(t % 7)}, {"car", 1}});
  }
  return {oldest, newest};
}

// Builds the stored configuration as text. The left edge moves right with the id, from -0.85 for
// id 1 to 0.1 for id 20, and stays left of the fixed edge at 0.9, so every rectangle keeps a width
// of at least 0.8.
std::string twentyScenarios() {
  std::string scenarios;
  for (int id = 1; id <= 20; ++id) {
    if (id > 1) scenarios += ", ";
    const std::string x = std::to_string(-0.9 + 0.05 * id);
    scenarios += R"({"id": )" + std::to_string(id) + R"(, "name": "Area )" + std::to_string(id) +
                 R"(", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[)" +
                 x + R"(, -0.5], [)" + x + R"(, 0.5], [0.9, 0.5], [0.9, -0.5]]}]})";
  }
  // The one device has id 1, the number each scenario refers to and the one main uses for the
  // video source in the parser's snapshot.
  return R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [)" + scenarios + "]}";
}

// Where requests go: the port and path of an endpoint's URL.
struct Target {
  // Expects a scheme, an explicit port and a slash after the port. Without that slash the last
  // substr throws std::out_of_range. The host is dropped, because post connects to loopback
  // whatever the URL says.
  explicit Target(const std::string& url) {
    // Skipping the three characters of "://" keeps the next search from stopping at the scheme's
    // own colon.
    const size_t hostStart = url.find("://") + 3;
    const size_t colon = url.find(':', hostStart);
    const size_t slash = url.find('/', colon);
    port = std::atoi(url.substr(colon + 1, slash - colon - 1).c_str());
    path = url.substr(slash);
  }
  int port = 0;
  std::string path;
};

// One request on a connection of its own, as clients meet the endpoint;
// true when a whole 200 reply came back.
bool post(const Target& target, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Turns off Nagle's algorithm, so no part of a request waits for an acknowledgement and adds
  // that wait to the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(target.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "POST " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Stays false on every failing path: no connection, a short send, an early close, a reply
  // without a length, or a status other than 200. All of them then reach the single close below.
  bool whole = false;
  // A partial send counts as a failure and is not resumed. MSG_NOSIGNAL turns a write to a closed
  // connection into an error return, where SIGPIPE would end the whole benchmark.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string reply;
    size_t headerEnd = std::string::npos;
    size_t total = 0;
    char buffer[16384];
    // The reply ends by its stated length, not by the server closing, so the measured time does
    // not include waiting for the close.
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos) {
        // Searches everything received so far, so a blank line split between two reads is still
        // found.
        headerEnd = reply.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        // The header must be spelled exactly like this. A match beyond the header block belongs to
        // the body and is refused.
        const size_t length = reply.find("Content-Length: ");
        if (length == std::string::npos || length > headerEnd) break;
        // 4 is the length of the blank-line terminator and 16 that of "Content-Length: ". With the
        // header ending at offset 80 and a length of 25, the whole reply is 109 bytes.
        total = headerEnd + 4 + std::strtoul(reply.c_str() + length + 16, nullptr, 10);
      }
      if (reply.size() >= total) {
        whole = reply.compare(0, 12, "HTTP/1.1 200") == 0;
        break;
      }
    }
  }
  ::close(fd);
  return whole;
}

// Main fills this once the server has been started. The registered benchmarks keep a pointer to
// it, not a copy.
std::string realUrl;

// A server that answers every request with one method's own reply, so that
// both sides write as many bytes.
struct FixedServer {
  std::string reply;
  std::string url;
  ov_http_handler* handler = nullptr;
};

// The 99th percentile of each benchmark, over all its clients.
std::mutex latencyMutex;
// Microseconds per request, keyed by benchmark name. p99 must be asked with exactly the name used
// at registration.
std::map<std::string, std::vector<double>> latencies;  // guarded by latencyMutex

// The user data is the FixedServer whose address main passed when it created the handler. Only its
// reply is read here, so concurrent requests need no lock.
void fixedCallback(ov_http_handler*, const gchar*, const gchar*, gpointer server, GOutputStream* output) {
  GDataOutputStream* stream = g_data_output_stream_new(output);
  const std::string& reply = static_cast<const FixedServer*>(server)->reply;
  g_output_stream_write_all(G_OUTPUT_STREAM(stream), reply.data(), reply.size(), nullptr, nullptr, nullptr);
  g_object_unref(stream);
}

// Runs once in each client thread. Samples gather in a local vector and are merged under the lock
// only after the timed loop, so the clients do not contend for the mutex while being measured.
void postOverHttp(benchmark::State& state, const std::string& name, const std::string& url, const std::string& body) {
  const Target target(url);
  std::vector<double> mine;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!post(target, body)) {
      // The loop must be left after SkipWithError. Samples taken before the failure are still
      // merged below.
      state.SkipWithError("request failed");
      break;
    }
    // One sample covers the whole exchange: socket, connect, send, receive and close.
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::lock_guard<std::mutex> lock(latencyMutex);
  auto& all = latencies[name];
  // The library may call this function several times with growing iteration counts while it
  // settles on a run length; the samples of those calls are added as well.
  all.insert(all.end(), mine.begin(), mine.end());
}

// Sorts a copy, leaving the shared samples as they were. A name without samples gives 0, which
// main checks before dividing.
double p99(const std::string& name) {
  std::lock_guard<std::mutex> lock(latencyMutex);
  std::vector<double> values = latencies[name];
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 200 samples the index is 198, the second largest value; with 50 it is 49, the largest.
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// The object alone is 128,964 bytes and complete; with the extra braces the body is 138,964 bytes.
std::string worstBody() {
  std::string body = R"({"apiVersion": "1.6", "context": "bench", "method": "getData", "params": [)";
  for (int i = 0; i < 20000; ++i) body += (i > 0 ? ", " : "") + std::to_string(i);
  body += "]}";
  return body + std::string(10000, '}');
}

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  char rootTemplate[] = "/tmp/http-bench-XXXXXX";
  const std::string root = ::mkdtemp(rootTemplate);
  ::setenv("DEVICE_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + scw::localDataPath);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before any handler is made.
  std::ofstream(root + scw::configFilePath) << twentyScenarios();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Runs the default main context on its own thread until the quit source at the end of main stops
  // it. The thread has to be joined before main returns.
  std::thread loopThread([loop] { g_main_loop_run(loop); });

  scw::ParamSnapshot<scw::ApplicationCapabilities, scw::VideoCapabilities, scw::RadarCapabilities,
                     scw::AnalyticsCapabilities>
      snapshot;
  snapshot.get<scw::VideoCapabilities>().sources[1].resolutions = {{1920, 1080}};
  snapshot.get<scw::VideoCapabilities>().sources[1].isFisheye = false;
  snapshot.get<scw::VideoCapabilities>().sources[1].isPtz = false;
  snapshot.get<scw::AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
  snapshot.get<scw::ApplicationCapabilities>().supportTimeInArea = true;
  snapshot.get<scw::ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
  const scw::ConfigParser parser(snapshot, scw::ClassificationConfigurationPolicy({"human"}, true, false));

  const std::set<std::string>& versions = scw::supportedApiVersions;
  // Each later insertion goes in front, so this catch-all has to be inserted first to end up
  // behind the specific handlers.
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerUnsupportedMethod>(versions));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerGetConfig>(versions, scw::configFilePath, parser));
  CGI_Handler::insertMethodHandlerFront(std::make_shared<CGI_MethodHandlerGetSupportedVersions>(versions));
  // The counting handlers take their scenes and configuration straight from here.
  api::CountingSnapshot countingSnapshot;
  countingSnapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = true;
  auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(countingSnapshot, versions);
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, 0);
  scene->setCountObjects(1, {});
  scene->setAccumulatedCounts(1, {{"human", 12}, {"car", 3}, {"truck", 1}});
  scene->setLastCountReset(1, 0);
  // The handler gets its scene before it is registered, so even the first request finds counts.
  counts->receive(scene);
  CGI_Handler::insertMethodHandlerFront(counts);
  CGI_MethodHandlerGetCountingHistory::Snapshot historySnapshot;
  historySnapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = true;
  historySnapshot.get<scw::DeviceInfo>().serialNumber = std::string("ACCC8E000001");
  // Not registered with the endpoint: the history benchmark calls its handle method directly, so
  // no HTTP cost enters the comparison with the reader.
  CGI_MethodHandlerGetCountingHistory history(historySnapshot, versions);
  history.receive(countingConfiguration());
  const auto [oldest, newest] = writeFullHistory();
  const scw::CrosslineHistoryReader reader(1, countedClasses, scw::crosslineCountingHistoryPrefix, 3360, 900);
  int status = 0;
  // A failed start only sets the status. The benchmarks are skipped, but the teardown at the end
  // still runs.
  if (!CGI_Handler::start(versions)) {
    std::fprintf(stderr, "http_bench: the endpoint did not start\n");
    status = 1;
  }
  realUrl = ovhttp::urlForTest();
  const std::pair<const char*, std::string> methods[] = {{"Versions", versionsRequest()},
                                                         {"Configuration", configurationRequest()},
                                                         {"Counts", countsRequest()}};
  // Made before the fixed servers open, while the API is the newest endpoint.
  std::map<std::string, FixedServer> fixedServers;
  for (const auto& [method, body] : methods) fixedServers[method].reply = ovhttp::postForTest(body).value_or("");
  for (auto& [method, server] : fixedServers) {
    // The handler keeps the address of this map element. Nodes of a std::map do not move, which a
    // growing vector would not guarantee.
    server.handler = ov_http_handler_new(fixedCallback, &server);
    // Read right after this handler is created, while it is the newest endpoint and before the
    // next pass opens another.
    server.url = ovhttp::urlForTest();
    std::printf("%s reply: %zu bytes, the fixed one the same\n", method.c_str(), server.reply.size());
  }

  const std::string worst = worstBody();
  if (status == 0) {
    for (const auto& [method, body] : methods) {
      for (const auto& [server, url] :
           {std::pair<std::string, std::string*>{"Api", &realUrl}, {"Fixed", &fixedServers[method].url}}) {
        // These copies outlive the temporary list the loop walks over; the registered lambda runs
        // only later. The target pointer leads to realUrl or to a map element, and both last until
        // the runs are over.
        const std::string name = "BM_Http_" + std::string(method) + "_" + server;
        const std::string request = body;
        const std::string* target = url;
        // Wall time is used because the clients mostly wait on sockets, so CPU time would
        // overstate the request rate.
        benchmark::RegisterBenchmark(name.c_str(), [name, request, target](benchmark::State& state) {
          postOverHttp(state, name, *target, request);
        })->Threads(clients)->UseRealTime()->Unit(benchmark::kMicrosecond);
      }
    }
    benchmark::RegisterBenchmark("BM_WorstBody_OnRequest", [&worst](benchmark::State& state) {
      for (auto _ : state) {
        // A fresh memory stream for each call keeps replies from piling up; creating and freeing
        // it is part of the measured time.
        GOutputStream* output = g_memory_output_stream_new_resizable();
        CGI_Handler::onRequest(nullptr, "/", worst.c_str(), nullptr, output);
        g_object_unref(output);
      }
      state.SetItemsProcessed(state.iterations());
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_WorstBody_JsonLoads", [&worst](benchmark::State& state) {
      for (auto _ : state) {
        // With flags 0 Jansson rejects text after the object, so this parses the object, fails at
        // the first extra brace and returns null, which json_decref accepts.
        json_t* value = json_loads(worst.c_str(), 0, nullptr);
        benchmark::DoNotOptimize(value);
        json_decref(value);
      }
      state.SetItemsProcessed(state.iterations());
    })->Unit(benchmark::kMicrosecond);

    const std::string historyBody = historyRequest();
    benchmark::RegisterBenchmark("BM_History15m_Handle", [&history, &historyBody](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(history.handle(historyBody));
      state.SetItemsProcessed(state.iterations());
    })->Unit(benchmark::kMicrosecond);
    // The init-captures are needed because C++17 does not let a lambda capture structured bindings
    // by name alone.
    benchmark::RegisterBenchmark("BM_History15m_Reader", [&reader, oldest = oldest, newest = newest](benchmark::State& state) {
      for (auto _ : state) {
        benchmark::DoNotOptimize(
            reader.getFromInterval(oldest, newest, scw::ObjectCountingHistory::Resolution::fifteenMinutes));
      }
      state.SetItemsProcessed(state.iterations());
    })->Unit(benchmark::kMicrosecond);

    RateKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    for (const char* method : {"Versions", "Configuration", "Counts"}) {
      const std::string api = std::string("BM_Http_") + method + "_Api";
      const std::string plain = std::string("BM_Http_") + method + "_Fixed";
      const auto apiRate = reporter.rate(api);
      const auto fixedRate = reporter.rate(plain);
      // Either rate can be absent, for instance when a filter left that benchmark out; the
      // comparison is then not printed.
      if (apiRate && fixedRate) {
        // The two ratios point opposite ways. 8000 against 10000 req/s gives a rate ratio of 0.80,
        // where lower means a slower API; a p99 of 600 against 400 us gives 1.50, where higher
        // means slower.
        std::printf("%s from %d clients: API %.0f req/s (p99 %.0f us), fixed reply %.0f req/s (p99 %.0f us); "
                    "API/fixed rate %.2f, p99 %.2f\n",
                    method, clients, *apiRate, p99(api), *fixedRate, p99(plain), *apiRate / *fixedRate,
                    p99(plain) > 0 ? p99(api) / p99(plain) : 0.0);
      }
    }
    const auto handled = reporter.rate("BM_History15m_Handle");
    const auto read = reporter.rate("BM_History15m_Reader");
    if (handled && read) {
      // Rates are calls per second, so the time ratio is the inverted rate ratio: 500 calls/s
      // against 2000 is 2000 us against 500 us, a ratio of 4.
      std::printf("getCountingHistory 15m over 35 days: handler %.0f us, reader alone %.0f us; handler/reader time %.2f\n",
                  1e6 / *handled, 1e6 / *read, *read / *handled);
    }
    const auto cut = reporter.rate("BM_WorstBody_OnRequest");
    const auto parse = reporter.rate("BM_WorstBody_JsonLoads");
    if (cut && parse) {
      std::printf("worst body (%zu bytes): onRequest %.0f us, one json_loads %.0f us; ratio %.1f\n", worst.size(),
                  1e6 / *cut, 1e6 / *parse, *parse / *cut);
    }
  }

  for (auto& [method, server] : fixedServers) ov_http_handler_free(server.handler);
  CGI_Handler::stop();
  // The quit is sent through the loop itself. Called directly, g_main_loop_quit could come before
  // the thread has entered g_main_loop_run, which would then run on and leave the join waiting
  // forever.
  GSource* quit = g_idle_source_new();
  // Raised from idle priority, so other pending work in the loop does not delay the quit.
  g_source_set_priority(quit, G_PRIORITY_HIGH);
  g_source_set_callback(quit, quitLoop, loop, nullptr);
  g_source_attach(quit, nullptr);
  // The context took its own reference on attach, so this drops only ours; the source goes away
  // once quitLoop returns G_SOURCE_REMOVE.
  g_source_unref(quit);
  // The thread still uses the loop until it returns, so the join must come before the loop's last
  // reference is dropped.
  loopThread.join();
  g_main_loop_unref(loop);
  std::filesystem::remove_all(root);
  return status;
}
