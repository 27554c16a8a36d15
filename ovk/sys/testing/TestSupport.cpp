/*
 * Sets up and takes down the surroundings a test needs: environment variables, temporary
 * directories, a file tree under DEVICE_ROOT, a file whose reader is held, and a process without
 * free descriptors. The environment, directory and descriptor helpers make their change in the
 * constructor and undo it in the destructor, so their scope decides how long it lasts. HeldFile
 * runs a writer thread that shares three flags with the test under one mutex.
 */
#include "ovk/sys/testing/TestSupport.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovk::testing {
namespace fs = std::filesystem;

std::optional<std::string> rerunWithoutDacOverride(const std::string& test) {
  constexpr const char* marker = "SW_WITHOUT_DAC_OVERRIDE";
  // The command below sets the marker in the copy's environment, so the copy gets nothing here and
  // runs the test's own body instead of starting another copy.
  if (::geteuid() != 0 || std::getenv(marker) != nullptr) return std::nullopt;
#ifdef SW_PROGRAM_LAUNCHER
  const std::string launcher = SW_PROGRAM_LAUNCHER;
#else
  const std::string launcher;
#endif
  // The link is resolved here because /proc/self/exe would name another program once read by the
  // shell or setpriv. The launcher goes directly before the path, so it has to bring its own
  // trailing space.
  const std::string command = std::string(marker) +
                              "=1 /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search "
                              "--inh-caps=-dac_override,-dac_read_search " +
                              launcher + fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + test +
                              " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return "cannot run: " + command;
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
  const int status = ::pclose(child);
  // Status 0 alone proves little: a filter that matches no test, or a test that skips itself, can
  // end with 0 too.
  const bool passed = status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                      output.find("SKIPPED") == std::string::npos;
  return passed ? std::string() : output;
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  // Copied, since setenv may invalidate what getenv returned. A variable that was not set leaves
  // saved_ empty and is unset again at the end, not set to an empty text.
  if (const char* old = std::getenv(name.c_str())) saved_ = old;
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempFilesInMemory::TempFilesInMemory()
    : tmpdir_("TMPDIR", fs::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR")) {}

TempDir::TempDir() {
  // temp_directory_path follows TMPDIR, which is how TempFilesInMemory takes effect. mkdtemp
  // writes the final name over the X's in place.
  std::string pattern = (fs::temp_directory_path() / "sw-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Done before the iterator moves on, because that step is what opens the directory.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    names.push_back(fs::relative(entry.path(), directory).string());
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

// The base has made the directory before env_ is set; on destruction the variable is restored
// first, then the directory goes.
TempDeviceRoot::TempDeviceRoot() : env_("DEVICE_ROOT", path().c_str()) {}

fs::path TempDeviceRoot::at(const std::string& systemPath) const {
  // Appending an absolute path would replace the root, so the leading slash is dropped: "/etc/x"
  // becomes "<root>/etc/x".
  return path() / fs::path(systemPath).relative_path();
}

void TempDeviceRoot::writeFile(const std::string& systemPath, const std::string& content) const {
  const fs::path file = at(systemPath);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("could not write " + file.string());
}

std::optional<std::string> TempDeviceRoot::readFile(const std::string& systemPath) const {
  std::ifstream in(at(systemPath), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

HeldFile::HeldFile(std::filesystem::path path, std::string content)
    : path_(std::move(path)), content_(std::move(content)) {
  fs::create_directories(path_.parent_path());
  // mkfifo fails on a path that exists.
  fs::remove(path_);
  if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed for " + path_.string());
  writer_ = std::thread([this] { hand(); });
}

void HeldFile::hand() {
  // A reader that stops early must not end the test: the write fails instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Returns once a reader has opened the pipe.
  const int descriptor = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set also when the open failed, so that the destructor does not wait for a reader.
    readerCame_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; })) gaveUp_ = true;
  }
  if (descriptor < 0) return;
  std::size_t done = 0;
  while (done < content_.size()) {
    const ssize_t written = ::write(descriptor, content_.data() + done, content_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  ::close(descriptor);
}

bool HeldFile::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
  return !gaveUp_;
}

HeldFile::~HeldFile() {
  bool readerCame = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
    // A reader on another thread may open the file a little later.
    readerCame = changed_.wait_for(lock, std::chrono::seconds(20), [this] { return readerCame_; });
  }
  if (!readerCame) {
    // Nobody came to read it: be the reader, so that the writer ends.
    const int descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    while (descriptor >= 0 && ::read(descriptor, chunk, sizeof chunk) > 0) {
    }
    if (descriptor >= 0) ::close(descriptor);
  }
  writer_.join();
}

NoDescriptorLeft::NoDescriptorLeft() {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = saved_;
  // The limit is one above the highest number: with 7 as the highest, 0 to 7 stay usable and the
  // loop below fills the gaps.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  // The failed open ended the loop, so errno is still its own; another error than EMFILE does not
  // count as exhausted.
  exhausted_ = errno == EMFILE;
}

NoDescriptorLeft::~NoDescriptorLeft() {
  for (int fd : taken_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace ovk::testing
