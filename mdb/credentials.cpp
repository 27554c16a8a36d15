#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdb/data.h"
#include "mdb/mdb.h"
#include "ovk/sys/DevicePath.h"

namespace tidewire {

const char* const rootFallbackCredentialsPath = "/etc/tidewire/root-fallback.credentials";

namespace {

constexpr int wordLength = 63;

// The file of a user, or empty when the full path would not fit a path.
std::string credentialsPath(const char* userName) {
  char name[PATH_MAX];
  const int length = std::snprintf(name, sizeof name, "/run/redis-access-control/credentials/%s.credentials", userName);
  if (length < 0 || static_cast<size_t>(length) >= sizeof name) return {};
  std::string path = ovk::devicePath(name);
  if (path.size() >= PATH_MAX) return {};
  return path;
}

}  // namespace

int readCredentialsFile(const char* path, uid_t owner, char** user, char** password) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -4;
  struct stat status;
  // A login that someone else could have written is not the user's own.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_uid != 0 && status.st_uid != owner) ||
      (status.st_mode & S_IWOTH) != 0) {
    close(fd);
    return -4;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return -4;
  }
  const int result = scanCredentials(file, user, password);
  std::fclose(file);
  return result;
}

int scanCredentials(FILE* file, char** user, char** password) {
  char format[32];
  std::snprintf(format, sizeof format, "%%%ds %%%ds", wordLength, wordLength);
  char readUser[wordLength + 1];
  char readPassword[wordLength + 1];
  const int words = std::fscanf(file, format, readUser, readPassword);
  if (words != 2) return -5;
  *user = strdup(readUser);
  *password = strdup(readPassword);
  std::memset(readPassword, 0, sizeof readPassword);
  if (*user == nullptr || *password == nullptr) {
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
  if (size <= 0) size = 16384;
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return -2;
  struct passwd entry;
  struct passwd* found = nullptr;
  const uid_t uid = geteuid();
  if (getpwuid_r(uid, &entry, buffer, static_cast<size_t>(size), &found) != 0 || found == nullptr) {
    std::free(buffer);
    return -3;
  }
  const std::string path = tidewire::credentialsPath(entry.pw_name);
  std::free(buffer);
  if (path.empty()) return -4;
  return tidewire::readCredentialsFile(path.c_str(), uid, user, password);
}
