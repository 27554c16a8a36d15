#include "platform/mdbroker/BrokerTestBed.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mdbroker {

namespace fs = std::filesystem;

namespace {

const char* const adminPassword = "admin-test-password";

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

Child::Child(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pipeFds[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  outputFd_ = pipeFds[0];
}

Child::~Child() {
  if (!reaped_) {
    kill(pid_, SIGTERM);
    wait();
  }
  close(outputFd_);
}

std::string Child::readLine() {
  std::string line;
  char c;
  while (read(outputFd_, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::string Child::readAll() {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(outputFd_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

int Child::wait() {
  int status = 0;
  if (!reaped_) {
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LocalRedis::LocalRedis(const fs::path& deviceRoot, std::vector<RedisUser> users)
    : root_(deviceRoot), config_(deviceRoot / "sim" / "redis.conf") {
  fs::create_directories(root_ / "run" / "redis");
  fs::create_directories(config_.parent_path());
  openUp(root_, root_ / "run" / "redis");
  std::ofstream config(config_);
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
  for (const auto& user : users) config << "user " << user.name << " on >" << user.password << " ~* &* +@all\n";
  config.close();
  start();
}

LocalRedis::~LocalRedis() { stop(); }

std::string LocalRedis::socketPath() const { return (root_ / "run" / "redis" / "redis.sock").string(); }

void LocalRedis::start() {
  server_ = std::make_unique<Child>(std::vector<std::string>{"redis-server", config_.string()});
  for (;;) {
    const std::string line = server_->readLine();
    if (line.empty()) throw std::runtime_error("redis-server did not start");
    if (line.find("eady to accept connections") != std::string::npos) return;
  }
}

void LocalRedis::stop() { server_.reset(); }

std::string LocalRedis::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"redis-cli", "-s", socketPath(), "--user", "admin", "--pass", adminPassword,
                                   "--no-auth-warning"};
  command.insert(command.end(), args.begin(), args.end());
  Child child(command);
  const std::string out = child.readAll();
  if (child.wait() != 0) throw std::runtime_error("redis-cli failed");
  return out;
}

namespace {

int counterIn(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size()));
}

}  // namespace

int LocalRedis::commandCalls(const std::string& command) const {
  return counterIn(cli({"INFO", "commandstats"}), "cmdstat_" + command + ":calls=");
}

int LocalRedis::commandFailures(const std::string& command) const {
  const std::string stats = cli({"INFO", "commandstats"});
  const size_t line = stats.find("cmdstat_" + command + ":");
  return line == std::string::npos ? 0 : counterIn(stats.substr(line, stats.find('\n', line) - line), "failed_calls=");
}

namespace {

// SW_PROGRAM_LAUNCHER: "|"-separated emulator command of a cross build.
std::vector<std::string> launcher() {
  std::vector<std::string> words;
#ifdef SW_PROGRAM_LAUNCHER
  std::string text = SW_PROGRAM_LAUNCHER;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    words.push_back(text.substr(start, bar - start));
  }
  words.push_back(text.substr(start));
#endif
  return words;
}

// One control call on the stand-in; the reply, when read() is given.
template <typename Append, typename Read>
void control(const std::string& destination, const char* method, Append append, Read read) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  sd_bus_message* call = nullptr;
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus, &call, destination.c_str(), "/com/orvane/MetadataBroker1",
                                       "com.orvane.MetadataBroker1.Control", method);
  }
  if (r >= 0) r = append(call);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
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

LocalBroker::LocalBroker() {
  std::vector<std::string> args = launcher();
  args.push_back(SW_MDBROKER_STANDIN);
  service_ = std::make_unique<Child>(args);
  const std::string line = service_->readLine();
  if (line.rfind("ready ", 0) != 0) throw std::runtime_error("the broker stand-in did not start");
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

void LocalBroker::failNext(const std::string& method, const std::string& errorName) const {
  control(
      uniqueName_, "FailNext",
      [&](sd_bus_message* call) { return sd_bus_message_append(call, "ss", method.c_str(), errorName.c_str()); },
      noReply);
}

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
            int r = sd_bus_message_enter_container(reply, 'a', "s");
            const char* line = nullptr;
            while (r >= 0 && (r = sd_bus_message_read(reply, "s", &line)) > 0) log.emplace_back(line);
            return r < 0 ? r : sd_bus_message_exit_container(reply);
          });
  return log;
}

void writeCredentials(const fs::path& deviceRoot, const std::string& user, const std::string& content, uid_t owner,
                      mode_t mode) {
  const fs::path file = deviceRoot / "run" / "redis-access-control" / "credentials" / (user + ".credentials");
  writeFile(file, content, owner, mode);
  openUp(deviceRoot, file.parent_path());
}

void writeRootFallback(const fs::path& deviceRoot, const std::string& content) {
  writeFile(deviceRoot / "etc" / "tidewire" / "root-fallback.credentials", content, 0, 0600);
}

}  // namespace mdbroker
