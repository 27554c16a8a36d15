#include "platform/mdbroker/BrokerTestBed.h"

#include <signal.h>
#include <sys/stat.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace mdbroker {

namespace fs = std::filesystem;

namespace {

const char* const adminPassword = "admin-test-password";

// Sets the direct parent directory to exactly 0755, replacing its former mode, whereas openUp()
// only adds bits. An existing file is overwritten. The group stays as it is, because a gid of -1
// tells chown to leave it alone.
void writeFile(const fs::path& path, const std::string& content, uid_t owner, mode_t mode) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(path, std::ios::trunc) << content;
  if (chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0 || chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set the owner or mode of " + path.string());
  }
}

// Every directory from the root down to path readable and searchable by all,
// so that a test child with another user id reaches the socket and its file.
void openUp(const fs::path& root, const fs::path& path) {
  // Walks down one component at a time: for root /t and path /t/run/redis it opens /t, /t/run and
  // /t/run/redis. Directories above root are not touched.
  fs::path walk = root;
  fs::permissions(walk, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                            fs::perms::group_exec, fs::perm_options::add);
  for (const auto& part : fs::relative(path, root)) {
    walk /= part;
    if (fs::is_directory(walk)) {
      fs::permissions(walk, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                fs::perms::group_exec, fs::perm_options::add);
    }
  }
}

}  // namespace

// The order matters: redis needs its directory for the socket and its config file before start()
// launches it.
LocalRedis::LocalRedis(const fs::path& deviceRoot, std::vector<RedisUser> users)
    : root_(deviceRoot), config_(deviceRoot / "sim" / "redis.conf"), users_(std::move(users)) {
  fs::create_directories(root_ / "run" / "redis");
  fs::create_directories(config_.parent_path());
  openUp(root_, root_ / "run" / "redis");
  writeConfig();
  start();
}

void LocalRedis::writeConfig() const {
  std::ofstream config(config_, std::ios::trunc);
  // Port 0 turns TCP off, so the unix socket is the one way in. With save and appendonly off, data
  // does not outlive a stop. Staying in the foreground keeps the spawned pid the server's own,
  // which freeze() signals, and an empty logfile sends the log to standard output, where start()
  // reads it. With the default user off, a client must log in first.
  config << "port 0\n"
         << "unixsocket " << socketPath() << "\n"
         << "unixsocketperm 777\n"
         << "save \"\"\n"
         << "appendonly no\n"
         << "daemonize no\n"
         << "logfile \"\"\n"
         << "dir " << (root_ / "run" / "redis").string() << "\n"
         << "user default off\n"
         << "user admin on >" << adminPassword << " ~* &* +@all\n";
  for (const auto& user : users_) config << "user " << user.name << " on >" << user.password << " ~* &* +@all\n";
}

// Rewrites the config file only; a running server keeps the old password until it is stopped and
// started. An unknown user is not added.
void LocalRedis::setPassword(const std::string& user, const std::string& password) {
  for (auto& known : users_) {
    if (known.name == user) known.password = password;
  }
  writeConfig();
}

LocalRedis::~LocalRedis() { stop(); }

std::string LocalRedis::socketPath() const { return (root_ / "run" / "redis" / "redis.sock").string(); }

void LocalRedis::start() {
  // Reads the server's log until it reports readiness. An empty line counts as the end of output,
  // so a server that exits early throws here.
  server_ = privatebus::spawn({"redis-server", config_.string()});
  for (;;) {
    const std::string line = server_->readLine();
    if (line.empty()) throw std::runtime_error("redis-server did not start");
    // The first letter is left out so that both "Ready" and "ready" match.
    if (line.find("eady to accept connections") != std::string::npos) return;
  }
}

void LocalRedis::stop() {
  freeze(false);  // a stopped process would not take the SIGTERM
  server_.reset();
}

void LocalRedis::freeze(bool frozen) const {
  // After stop() there is no child to signal, so a second stop(), such as the destructor's, passes
  // through here without effect.
  if (server_ == nullptr) return;
  kill(server_->pid(), frozen ? SIGSTOP : SIGCONT);
  if (!frozen) return;
  // The stop lands asynchronously: a redis still running on another core
  // would answer the next command. Returns once the kernel reports it stopped.
  const std::string statPath = "/proc/" + std::to_string(server_->pid()) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream stat(statPath);
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which stands in parentheses and may hold spaces or
    // parentheses itself, hence the search for the last one. In "812 (redis-server) S 1" it is at
    // index 17 and the state at 19; T means stopped by a signal.
    const std::size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T') return;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis did not stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string LocalRedis::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"redis-cli", "-s", socketPath(), "--user", "admin", "--pass", adminPassword,
                                   "--no-auth-warning"};
  command.insert(command.end(), args.begin(), args.end());
  auto child = privatebus::spawn(command);
  // Output is drained before waiting for the exit; a child blocked on a full pipe would otherwise
  // never end.
  const std::string out = child->readAll();
  if (child->wait() != 0) throw std::runtime_error("redis-cli failed");
  return out;
}

namespace {

// Parsing stops at the first character that is not a digit, so "calls=12,usec=40" with key
// "calls=" gives 12. A missing key gives 0, which suits commandstats, as redis lists no command
// that has not run.
int counterIn(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size()));
}

}  // namespace

int LocalRedis::commandCalls(const std::string& command) const {
  // The command must be in lower case, as INFO prints it. Including the colon keeps "get" from
  // matching "getex".
  return counterIn(cli({"INFO", "commandstats"}), "cmdstat_" + command + ":calls=");
}

int LocalRedis::commandFailures(const std::string& command) const {
  const std::string stats = cli({"INFO", "commandstats"});
  const size_t line = stats.find("cmdstat_" + command + ":");
  // Cuts out this command's line first, so that the failure count cannot come from a later
  // command.
  return line == std::string::npos ? 0 : counterIn(stats.substr(line, stats.find('\n', line) - line), "failed_calls=");
}

void LocalRedis::addConsumer(const std::string& name, const std::string& password) const {
  // Changes the running server only: the user is not in the config file and must be added again
  // after a restart. The leading reset drops earlier rules and passwords, so repeating the call
  // does not pile them up.
  cli({"ACL", "SETUSER", name, "reset", "on", ">" + password, "&orvane_metadata:*", "+subscribe", "+ping"});
}

namespace {

// One call on the stand-in (its control interface unless given); the
// reply, when read() is given.
template <typename Append, typename Read>
void control(const std::string& destination, const char* method, Append append, Read read,
             const std::string& path = "/com/orvane/MetadataBroker1",
             const std::string& interface = "com.orvane.MetadataBroker1.Control") {
  // Opens a fresh bus connection for each call. Every step runs only while r is not negative, so
  // the first failure skips the rest and still reaches the cleanup below.
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  sd_bus_message* call = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus, &call, destination.c_str(), path.c_str(), interface.c_str(), method);
  }
  if (r >= 0) r = append(call);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
  // The reply is released below, so read must copy out any string it wants to keep.
  if (r >= 0) r = read(reply);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error(std::string("broker control call ") + method + " failed: " + message);
}

int noReply(sd_bus_message*) { return 0; }

}  // namespace

LocalBroker::LocalBroker() { restart(); }

void LocalBroker::restart() {
  service_.reset();
  std::vector<std::string> args = privatebus::launcher();
  args.push_back(SW_MDBROKER_STANDIN);
  service_ = privatebus::spawn(args);
  const std::string line = service_->readLine();
  if (line.rfind("ready ", 0) != 0) throw std::runtime_error("the broker stand-in did not start");
  // Drops the six characters of "ready ", so "ready :1.7" leaves ":1.7". Calls sent to this name
  // reach this very process even while it does not own the service name.
  uniqueName_ = line.substr(6);
}

void LocalBroker::startChannel(const std::string& topic, const std::string& source, const std::string& id) const {
  control(
      uniqueName_, "StartChannel",
      [&](sd_bus_message* call) { return sd_bus_message_append(call, "sss", topic.c_str(), source.c_str(), id.c_str()); },
      noReply);
}

void LocalBroker::stopChannel(const std::string& topic, const std::string& source) const {
  control(
      uniqueName_, "StopChannel", [&](sd_bus_message* call) { return sd_bus_message_append(call, "ss", topic.c_str(), source.c_str()); },
      noReply);
}

// One failure is kept per method string, so asking again before it is used replaces the error
// name. A failure for one channel is used before one for the bare method.
void LocalBroker::failNext(const std::string& method, const std::string& errorName) const {
  control(
      uniqueName_, "FailNext",
      [&](sd_bus_message* call) { return sd_bus_message_append(call, "ss", method.c_str(), errorName.c_str()); },
      noReply);
}

// Held calls are logged on arrival, so waitForCalls() sees them before they are answered;
// releasing does not log them again.
void LocalBroker::holdCalls(const std::string& method, bool hold) const {
  control(
      uniqueName_, "HoldCalls", [&](sd_bus_message* call) { return sd_bus_message_append(call, "sb", method.c_str(), hold ? 1 : 0); },
      noReply);
}

void LocalBroker::releaseName() const {
  control(uniqueName_, "ReleaseName", [](sd_bus_message*) { return 0; }, noReply);
}

void LocalBroker::requestName() const {
  control(uniqueName_, "RequestName", [](sd_bus_message*) { return 0; }, noReply);
}

std::vector<std::string> LocalBroker::callLog() const {
  std::vector<std::string> log;
  control(uniqueName_, "CallLog", [](sd_bus_message*) { return 0; },
          [&](sd_bus_message* reply) {
            // Reading returns 0 at the end of the array, which ends the loop; a negative result is
            // passed on and makes control() throw.
            int r = sd_bus_message_enter_container(reply, 'a', "s");
            const char* line = nullptr;
            while (r >= 0 && (r = sd_bus_message_read(reply, "s", &line)) > 0) log.emplace_back(line);
            return r < 0 ? r : sd_bus_message_exit_container(reply);
          });
  return log;
}

size_t LocalBroker::callCount(const std::string& line) const {
  const auto calls = callLog();
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), line));
}

bool LocalBroker::waitForCalls(const std::string& line, size_t times, std::chrono::milliseconds guard) const {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    // Checked before the deadline, so even a guard of zero looks once.
    if (callCount(line) >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool closeBeforeRedisAnswers(const LocalRedis& redis, const LocalBroker& broker, const std::string& call,
                             const std::function<void()>& close) {
  // Counted before close starts, so earlier calls of the same kind do not satisfy the wait: with 2
  // in the log, it waits for 3.
  const size_t before = broker.callCount(call);
  auto closed = std::async(std::launch::async, close);
  const bool heard = broker.waitForCalls(call, before + 1, std::chrono::seconds(30));
  // Done even when the call was not heard, because close may be waiting for redis.
  redis.freeze(false);
  const bool ended = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Rethrows here whatever close threw on its thread.
  if (ended) closed.get();
  return heard && ended;
}

std::string LocalBroker::consumerCall(const std::string& topic, const std::string& source,
                                      const std::string& method) const {
  auto escaped = [](std::string name) {
    for (size_t at = 0; (at = name.find('.', at)) != std::string::npos; at += 2) name.replace(at, 1, "__");
    return name;
  };
  const std::string path = "/com/orvane/MetadataBroker1/Producers/" + escaped(topic) + "/Channels/" + escaped(source);
  std::string text;
  control(
      uniqueName_, method.c_str(), [](sd_bus_message*) { return 0; },
      [&](sd_bus_message* reply) {
        const char* value = nullptr;
        // Subscribe and Unsubscribe reply with no value; the text then stays empty.
        if (sd_bus_message_peek_type(reply, nullptr, nullptr) <= 0) return 0;
        const int r = sd_bus_message_read(reply, "s", &value);
        if (r > 0) text = value;
        return r;
      },
      path, "com.orvane.MetadataBroker1.Consumer");
  return text;
}

RedisListener::RedisListener(const std::string& socketPath, const std::string& user, const std::string& password,
                             const std::string& channel) {
  context_ = redisConnectUnix(socketPath.c_str());
  // On a failed connection hiredis normally still returns a context carrying the error, which has
  // to be freed too.
  if (context_ == nullptr || context_->err != 0) {
    redisFree(context_);
    throw std::runtime_error("cannot reach redis at " + socketPath);
  }
  // Passes words with their lengths, so spaces or special characters in a password need no
  // quoting.
  auto command = [&](std::initializer_list<std::string> words) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& word : words) {
      argv.push_back(word.c_str());
      lengths.push_back(word.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    const bool ok = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
    const std::string error = reply != nullptr && reply->type == REDIS_REPLY_ERROR ? reply->str : "no reply";
    freeReplyObject(reply);
    if (!ok) throw std::runtime_error("redis refused: " + error);
  };
  try {
    command({"AUTH", user, password});
    command({"SUBSCRIBE", channel});
  } catch (...) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    redisFree(context_);
    throw;
  }
}

RedisListener::~RedisListener() { redisFree(context_); }

std::string RedisListener::next(std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  redisSetTimeout(context_, limit);
  void* data = nullptr;
  // A timeout leaves the hiredis context in an error state, so later calls on this listener fail
  // as well.
  if (redisGetReply(context_, &data) != REDIS_OK || data == nullptr) {
    throw std::runtime_error("no message from redis in time");
  }
  auto* reply = static_cast<redisReply*>(data);
  std::string message;
  // A published message is an array of kind, channel and payload. A subscription confirmation also
  // has three elements, but its last is an integer, which the type check rejects.
  const bool ok = reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
                  reply->element[2]->type == REDIS_REPLY_STRING;
  // Uses the length because the payload may contain zero bytes.
  if (ok) message.assign(reply->element[2]->str, reply->element[2]->len);
  freeReplyObject(reply);
  if (!ok) throw std::runtime_error("not a message from redis");
  return message;
}

void writeCredentials(const fs::path& deviceRoot, const std::string& user, const std::string& content, uid_t owner,
                      mode_t mode) {
  const fs::path file = deviceRoot / "run" / "redis-access-control" / "credentials" / (user + ".credentials");
  writeFile(file, content, owner, mode);
  // Comes after writeFile(), which creates the directories; the file itself keeps the mode asked
  // for.
  openUp(deviceRoot, file.parent_path());
}

void writeRootFallback(const fs::path& deviceRoot, const std::string& content) {
  writeFile(deviceRoot / "etc" / "tidewire" / "root-fallback.credentials", content, 0, 0600);
}

}  // namespace mdbroker
