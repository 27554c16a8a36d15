/*
 * Simulates serial links on top of text files. A readable open makes a pipe, and one background
 * thread copies the header lines appended to the link file into the pipes of the open readers as
 * 16-bit values. Inotify events on the link directory wake that thread, which then rereads each
 * reader's file from that reader's own offset. Opening, closing and feeding share one table, keyed
 * by the descriptor the caller holds and guarded by one mutex. Reads and ioctls look up the
 * channel there and then consult the control files on each call, so an error can be switched on
 * while descriptors are open.
 */
#include "platform/seriallink/seriallink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/DevicePath.h"

namespace {

struct Reader {
  int channel = 0;
  int feed = -1;            // write end of the reader's pipe; -1 for a write-only open
  std::uintmax_t offset = 0;  // bytes of the link file fed so far
};

std::string linkFile(int channel, const char* suffix = "") {
  return ovk::devicePath("/sim/seriallink/" + std::to_string(channel) + suffix);
}

// The errno number held by a control file, when it exists.
std::optional<int> controlError(int channel, const char* suffix) {
  std::ifstream file(linkFile(channel, suffix));
  if (!file) return std::nullopt;
  // An empty control file still means failure: the extraction then leaves the number untouched and
  // EIO is reported.
  int number = EIO;
  file >> number;
  return number;
}

// The channel of "/dev/seriallink%d", -1 for anything else.
int channelOf(const char* path) {
  static const std::string prefix = "/dev/seriallink";
  if (path == nullptr) return -1;
  const std::string text = path;
  // The bare prefix has to be refused here, because strtol would parse nothing, leave end at the
  // terminator and yield channel 0.
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) return -1;
  char* end = nullptr;
  const long channel = std::strtol(text.c_str() + prefix.size(), &end, 10);
  if (*end != '\0' || channel < 0 || channel > 255) return -1;
  return static_cast<int>(channel);
}

// Base 0 accepts both notations: "0x0834" and "2100" give the same header, while a leading 0 means
// octal, so "010" gives 8. An empty line, trailing text (a CR too) or a value above 0xFFFF gives
// nothing, and headersFrom skips that line.
std::optional<std::uint16_t> parseHeader(const std::string& line) {
  if (line.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(line.c_str(), &end, 0);
  if (*end != '\0' || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The complete lines of the file from offset on, and the offset after them.
std::vector<std::uint16_t> headersFrom(const std::string& path, std::uintmax_t& offset) {
  std::ifstream file(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (content.size() < offset) offset = 0;  // rewritten from the start
  std::vector<std::uint16_t> headers;
  std::size_t start = offset;
  // A line counts only once its newline is there. For "1\n2" from offset 0 this yields 1 and
  // leaves the offset at 2, so the "2" is picked up when its line is complete.
  for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    if (auto header = parseHeader(content.substr(start, end - start))) headers.push_back(*header);
  }
  offset = start;
  return headers;
}

// Two bytes are far below the pipe's atomic write size, so a header goes in whole or, when the
// pipe is full, not at all.
void feed(int fd, std::uint16_t header) {
  const ssize_t ignored = write(fd, &header, sizeof header);
  (void)ignored;
}

// The open descriptors, and the thread that feeds them as the link files grow.
class Links {
 public:
  ~Links() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    const ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
    // The thread polls both descriptors until run returns, so they may be closed only after the
    // join.
    thread_.join();
    ::close(watch_);
    ::close(wake_);
  }

  int open(int channel, int flags) {
    const std::string path = linkFile(channel);
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return fail(ENOENT);
    if (auto error = controlError(channel, ".open-error")) return fail(*error);
    std::lock_guard<std::mutex> lock(mutex_);
    Reader reader;
    reader.channel = channel;
    // A write-only open has nothing to feed. /dev/null supplies a real, unique descriptor number
    // under which ioctl and close find the channel.
    if ((flags & O_ACCMODE) == O_WRONLY) {
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd >= 0) readers_[fd] = reader;
      return fd;
    }
    // The watch must exist before the file is read: a line appended in between then still raises
    // an event. The feeding thread waits for the mutex held here and finds the new reader in the
    // table.
    startWatching();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    // A reader that stops reading loses headers instead of stalling the feed.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    // The link's current header first, then what is appended later.
    std::vector<std::uint16_t> headers = headersFrom(path, reader.offset);
    if (!headers.empty()) feed(ends[1], headers.back());
    reader.feed = ends[1];
    readers_[ends[0]] = reader;
    return ends[0];
  }

  std::optional<int> channelOf(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readers_.find(fd);
    if (found == readers_.end()) return std::nullopt;
    return found->second.channel;
  }

  int close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readers_.find(fd);
    if (found == readers_.end()) return fail(EBADF);
    // Both pipe ends are closed and the entry erased under the mutex, so feedAll cannot write to a
    // closed descriptor or to a number that has been reused.
    if (found->second.feed >= 0) ::close(found->second.feed);
    readers_.erase(found);
    return ::close(fd);
  }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }

  // Caller holds mutex_.
  // Caller holds mutex_. Watches the link directory of the current
  // DEVICE_ROOT (watching one directory twice is harmless).
  void startWatching() {
    // The thread starts with the first readable open; later calls only add a watch.
    if (!thread_.joinable()) {
      watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread_ = std::thread([this] { run(); });
    }
    const std::string directory = ovk::devicePath("/sim/seriallink");
    inotify_add_watch(watch_, directory.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  }

  void run() {
    while (true) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char buffer[4096];
      // The events themselves are not examined. They are drained before feeding, so a change made
      // during feedAll raises a new event and causes another pass.
      while (read(watch_, buffer, sizeof buffer) > 0) {
      }
      feedAll();
    }
  }

  void feedAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [fd, reader] : readers_) {
      if (reader.feed < 0) continue;
      // A removed link file reads as empty, which resets the offset to 0; if it is created again,
      // it is fed from its first line.
      for (std::uint16_t header : headersFrom(linkFile(reader.channel), reader.offset)) feed(reader.feed, header);
    }
  }

  std::mutex mutex_;  // guards readers_ and the start of the thread
  std::map<int, Reader> readers_;
  std::thread thread_;
  int watch_ = -1;
  int wake_ = -1;
};

Links& links() {
  static Links instance;
  return instance;
}

}  // namespace

int seriallink_open(const char* path, int flags) {
  const int channel = channelOf(path);
  if (channel < 0) {
    errno = ENOENT;
    return -1;
  }
  return links().open(channel, flags);
}

ssize_t seriallink_read(int fd, void* buffer, size_t size) {
  const std::optional<int> channel = links().channelOf(fd);
  if (!channel) {
    errno = EBADF;
    return -1;
  }
  // Checked before the pipe is touched, so a failing read leaves the header waiting. The read end
  // is blocking: without a header the read waits, with the mutex already released.
  if (auto error = controlError(*channel, ".read-error")) {
    errno = *error;
    return -1;
  }
  return read(fd, buffer, size);
}

int seriallink_ioctl(int fd, unsigned long request, int argument) {
  const std::optional<int> channel = links().channelOf(fd);
  if (!channel) {
    errno = EBADF;
    return -1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "0x%08lx %d\n", request, argument);
  // The request is logged before the error check, so a refused ioctl is recorded too. The
  // temporary stream closes at the end of the statement, which puts the line in the file before
  // the call returns.
  std::ofstream(linkFile(*channel, ".ioctl"), std::ios::app) << line;
  if (auto error = controlError(*channel, ".ioctl-error")) {
    errno = *error;
    return -1;
  }
  return 0;
}

int seriallink_close(int fd) {
  return links().close(fd);
}
