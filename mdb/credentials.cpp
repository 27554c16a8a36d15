/*
 * Finds the redis login of the effective user: the user's name gives a file path, the file is
 * checked and read, and its content must be exactly two words. Results are 0 or a negative code,
 * where -4 means no usable file and -5 a file that was refused. On success the caller owns both
 * strings and frees them.
 */
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdb/data.h"
#include "mdb/mdb.h"
#include "ovk/sys/DevicePath.h"

namespace tidewire {

// Read by the data connection when redis_credentials fails and the real user is root.
const char* const rootFallbackCredentialsPath = "/etc/tidewire/root-fallback.credentials";

namespace {

// A login is two short words; anything much longer is not a credentials file.
constexpr size_t maxFileSize = 256;

// The file of a user, or empty when the full path would not fit a path.
std::string credentialsPath(const char* userName) {
  char name[PATH_MAX];
  const int length = std::snprintf(name, sizeof name, "/run/redis-access-control/credentials/%s.credentials", userName);
  // snprintf returns the length it needed, so a value of PATH_MAX or more means the name was cut.
  if (length < 0 || static_cast<size_t>(length) >= sizeof name) return {};
  std::string path = ovk::devicePath(name);
  if (path.size() >= PATH_MAX) return {};
  return path;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Failures before parsing leave both outputs untouched, so callers set them to null first.
int readCredentialsFile(const char* path, uid_t owner, char** user, char** password) {
  // Neither a link nor a FIFO: opening must not follow or block.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -4;
  struct stat status;
  // Checking the open descriptor and not the path ensures that the file checked is the file read.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -4;
  }
  // A login that someone else could have written is not the user's own.
  if ((status.st_uid != 0 && status.st_uid != owner) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -5;
  }
  // The extra byte reveals an oversized file: 256 bytes pass, a 257th is refused.
  char content[maxFileSize + 1];
  size_t size = 0;
  while (size < sizeof content) {
    const ssize_t got = read(fd, content + size, sizeof content - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
  close(fd);
  const int result = size > maxFileSize ? -5 : parseCredentials(content, size, user, password);
  std::memset(content, 0, sizeof content);
  return result;
}

int parseCredentials(const char* data, size_t size, char** user, char** password) {
  *user = nullptr;
  *password = nullptr;
  // strndup would stop at a NUL and silently shorten the word.
  if (std::memchr(data, '\0', size) != nullptr) return -5;
  const char* words[2];
  size_t lengths[2];
  int count = 0;
  for (size_t at = 0; at < size;) {
    if (isSpace(data[at])) {
      ++at;
      continue;
    }
    const size_t start = at;
    while (at < size && !isSpace(data[at])) ++at;
    // Tested before storing, so a third word never gets written past the arrays.
    if (count == 2 || at - start > maxCredentialsWord) return -5;
    words[count] = data + start;
    lengths[count] = at - start;
    ++count;
  }
  if (count != 2) return -5;
  *user = strndup(words[0], lengths[0]);
  *password = strndup(words[1], lengths[1]);
  if (*user == nullptr || *password == nullptr) {
    // One copy may have succeeded; freeing a null is harmless.
    std::free(*user);
    std::free(*password);
    *user = nullptr;
    *password = nullptr;
    return -2;
  }
  return 0;
}

}  // namespace tidewire

extern "C" int redis_credentials(char** user, char** password) {
  if (user == nullptr || password == nullptr) return -1;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit.
  if (size <= 0) size = 16384;
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return -2;
  struct passwd entry;
  struct passwd* found = nullptr;
  const uid_t uid = geteuid();
  // An unknown user is no error to getpwuid_r: it returns 0 and leaves found null.
  if (getpwuid_r(uid, &entry, buffer, static_cast<size_t>(size), &found) != 0 || found == nullptr) {
    std::free(buffer);
    return -3;
  }
  // pw_name points into buffer, so the path is built before the buffer is freed.
  const std::string path = tidewire::credentialsPath(entry.pw_name);
  std::free(buffer);
  if (path.empty()) return -4;
  return tidewire::readCredentialsFile(path.c_str(), uid, user, password);
}
