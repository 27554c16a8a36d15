#include "linktools/testing/LinkBench.h"

#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace linktools::testing {

namespace fs = std::filesystem;

namespace {

constexpr uid_t firstFreeUid = 64010;

// A file that is missing or cannot be opened reads as an empty string, so the readers below return
// empty results before anything was recorded.
std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The mode is set in a second step because create_directories() is subject to the umask: with 022,
// a directory meant to be 0777 would end up 0755.
void makeDirectory(const fs::path& path, fs::perms perms) {
  fs::create_directories(path);
  fs::permissions(path, perms);
}

}  // namespace

// A child with its standard output on a pipe; SIGTERM and reaped at the end.
class LinkBench::Process {
 public:
  explicit Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    int ends[2];
    // Both ends close on exec, so later children do not inherit them. The copy that dup2() makes
    // on standard output lacks the flag and survives.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      dup2(ends[1], STDOUT_FILENO);
      execvp(argv[0], argv.data());
      // Leaves without running the parent's exit handlers in the forked copy. The parent notices
      // the failed exec as end of file in readLine().
      _exit(127);
    }
    // The parent must drop its write end, or readLine() would never see end of file after the
    // child exits.
    close(ends[1]);
    out_ = ends[0];
  }
  ~Process() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  // Reads byte by byte so that nothing after the newline is taken from the pipe. Blocks until a
  // newline or end of file; at end of file it returns what it has, so an empty result can also
  // mean that the child is gone.
  std::string readLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

LinkBench::LinkBench(Accounts accounts) {
  // The monitor runs as another user and needs search permission on the root to reach anything
  // beneath it.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const auto open = fs::perms::all;
  makeDirectory(at("/sim"), open);
  makeDirectory(at("/sim/seriallink"), open);
  makeDirectory(at("/sim/textoverlay"), open);
  makeDirectory(at("/tmp"), open | fs::perms::sticky_bit);
  fs::create_directories(at("/proc/driver/corvex/stats"));

  // The account copies with the monitor's user and group as asked.
  const unsigned videoGid = accounts_.groupId("video").value_or(44);
  // The host's own entries go first, so the outcome depends on the requested accounts and not on
  // the machine. The group id was read before this removal and is kept for the new group.
  accounts_.removeGroup("video");
  accounts_.removeUser("linkmond");
  if (accounts.videoGroup) accounts_.addGroup("video", videoGid);
  // Chosen even when no user is added, so monitorUid() has a value in both cases.
  monitorUid_ = static_cast<uid_t>(accounts_.freeUserId(firstFreeUid));
  if (accounts.monitorUser) accounts_.addUser("linkmond", monitorUid_, videoGid);
}

LinkBench::~LinkBench() {
  overlay_.reset();
  bus_.reset();
}

fs::path LinkBench::at(const std::string& systemPath) const {
  // Leading slashes are stripped because joining an absolute path would discard the root: "/tmp/x"
  // becomes root/"tmp/x". The path needs at least one character that is not a slash, or substr()
  // throws.
  return root() / systemPath.substr(systemPath.find_first_not_of('/'));
}

std::vector<std::string> LinkBench::wrapper() const { return accounts_.wrapper(); }

std::map<std::string, std::string> LinkBench::environment() const {
  std::map<std::string, std::string> env{{"DEVICE_ROOT", root().string()}};
  if (!busAddress_.empty()) env["DBUS_SYSTEM_BUS_ADDRESS"] = busAddress_;
  return env;
}

void LinkBench::startOverlayService() {
  makeDirectory(at("/run/dbus"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  // The bus looks up the groups of every client: it needs the same accounts.
  std::vector<std::string> daemon = wrapper();
  daemon.insert(daemon.end(), {"dbus-daemon", "--config-file=" + std::string(SW_PRIVATE_BUS_CONFIG),
                               "--address=unix:path=" + at("/run/dbus/system_bus_socket").string(), "--nofork",
                               "--nopidfile", "--print-address"});
  bus_ = std::make_unique<Process>(daemon);
  busAddress_ = bus_->readLine();
  if (busAddress_.empty()) throw std::runtime_error("dbus-daemon did not start");
  std::vector<std::string> standIn;
#ifdef SW_PROGRAM_LAUNCHER
  // A cross build runs target programs under its emulator ("|"-separated).
  std::istringstream launcher(SW_PROGRAM_LAUNCHER);
  for (std::string word; std::getline(launcher, word, '|');) standIn.push_back(word);
#endif
  standIn.push_back(SW_TEXT_OVERLAY_STANDIN);
  overlay_ = std::make_unique<Process>(standIn, environment());
  if (overlay_->readLine() != "ready") throw std::runtime_error("the overlay stand-in did not start");
}

void LinkBench::setOverlayControl(const std::string& name, bool on) const {
  const fs::path path = at("/sim/textoverlay/" + name);
  if (on) {
    std::ofstream(path) << "1\n";
  } else {
    // Removing a file that is not there is no error, so a control can be switched off twice.
    fs::remove(path);
  }
}

std::vector<std::string> LinkBench::overlayCalls() const {
  return linesOf(readAll(at("/sim/textoverlay/calls.log")));
}

void LinkBench::sendHeaders(int channel, const std::vector<std::uint16_t>& headers) const {
  std::ofstream file(at("/sim/seriallink/" + std::to_string(channel)), std::ios::app);
  // Headers are written in decimal, one to a line: 0x0834 becomes "2100".
  for (std::uint16_t header : headers) file << header << '\n';
}

void LinkBench::setLinkControl(int channel, const std::string& suffix, int error) const {
  // Replaces any earlier number. Channel 0 with ".ioctl-error" and 16 writes "16" to
  // /sim/seriallink/0.ioctl-error.
  std::ofstream(at("/sim/seriallink/" + std::to_string(channel) + suffix)) << error << '\n';
}

// A "declare" record gives an id its event name and later "send" records refer to that id. Other
// producers are filtered out before either step, so their ids cannot overwrite these names.
std::vector<std::string> LinkBench::sentEvents(const std::string& producer) const {
  std::map<long long, std::string> names;
  std::vector<std::string> sent;
  for (const std::string& line : linesOf(readAll(at("/sim/events.jsonl")))) {
    // A line that is not valid JSON gives null, which the jansson getters and json_decref()
    // accept; op is then null and the line is skipped.
    json_t* record = json_loads(line.c_str(), 0, nullptr);
    const char* op = json_string_value(json_object_get(record, "op"));
    const char* from = json_string_value(json_object_get(record, "producer"));
    const long long id = json_integer_value(json_object_get(record, "id"));
    if (op != nullptr && from != nullptr && producer == from) {
      if (std::string(op) == "declare") {
        const char* name = json_string_value(json_object_get(record, "template"));
        names[id] = name != nullptr ? name : "";
      } else if (std::string(op) == "send") {
        std::string text = names[id];
        size_t index;
        json_t* value;
        json_array_foreach(json_object_get(record, "values"), index, value) {
          // JSON_ENCODE_ANY lets a bare number or string be dumped. Strings keep their quotes, so
          // the text reads like channel=1 or name="x".
          char* dumped = json_dumps(json_object_get(value, "value"), JSON_ENCODE_ANY);
          text += std::string(" ") + json_string_value(json_object_get(value, "key")) + "=" + dumped;
          free(dumped);
        }
        sent.push_back(text);
      }
    }
    json_decref(record);
  }
  return sent;
}

std::map<std::string, int> LinkBench::statusCounts(int channel) const {
  std::map<std::string, int> counts;
  for (const std::string& line : linesOf(readAll(at("/tmp/seriallink" + std::to_string(channel) + ".log")))) {
    const size_t equals = line.find('=');
    // "connected=3" gives counts["connected"] = 3. Lines without "=" are skipped, a repeated name
    // keeps its last value, and std::stoi throws when no number follows.
    if (equals != std::string::npos) counts[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
  }
  return counts;
}

bool LinkBench::waitUntil(const std::function<bool()>& condition, int timeoutMs) const {
  // The watches are in place before the first look at the condition, so a change between that look
  // and poll() still wakes the wait. They do not reach into subdirectories: a change in
  // /sim/seriallink alone wakes nothing.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const char* directory : {"/sim", "/sim/textoverlay", "/tmp"}) {
    inotify_add_watch(watch, at(directory).c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool held = false;
  // The condition is tested at least once, even with a timeout of 0, and once more after poll()
  // runs out of time.
  while (!(held = condition())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd changed{watch, POLLIN, 0};
    if (poll(&changed, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      // Empties the queue so that a burst of changes leads to one new look; the descriptor does
      // not block, so read() fails once nothing is left.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
  }
  close(watch);
  return held;
}

}  // namespace linktools::testing
