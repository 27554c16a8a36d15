/*
 * Keeps a per-channel count of link statuses in a GLib key file that lies where other users can
 * write. Creation happens once and never touches an existing path. After that, each count is a
 * full cycle: open and check the file, parse it, raise one key, and rename a new file over the old
 * one. Reading goes through openStatusLogForReading, so the link, type and owner checks are the
 * same for the counter and for outside readers.
 */
#include "linktools/StatusLog.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linktools/LinkStatus.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace linktools {

namespace {

constexpr mode_t statusLogMode = 0664;
const char* const group = "log";

// Why a path is not a regular file of owner: 0 when it is.
int refusal(const struct stat& status, uid_t owner) {
  // A link gets ELOOP, the errno that open with O_NOFOLLOW gives, so both ways of finding one
  // report alike.
  if (S_ISLNK(status.st_mode)) return ELOOP;
  if (!S_ISREG(status.st_mode) || status.st_uid != owner) return EACCES;
  return 0;
}

// The file's content as a key file, or an error in the load's words.
GKeyFile* loadOwn(const std::string& path, GError** error) {
  // The expected owner is the effective user, the one that new files are created as.
  int openError = 0;
  const int fd = openStatusLogForReading(path, geteuid(), &openError);
  if (fd < 0) {
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(openError), g_strerror(openError));
    return nullptr;
  }
  GString* content = g_string_new(nullptr);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) g_string_append_len(content, buffer, got);
  // Saved at once, since close may change errno. It has a meaning only when got is negative.
  const int readError = errno;
  close(fd);
  GKeyFile* file = nullptr;
  if (got < 0) {
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(readError), g_strerror(readError));
  } else {
    // An empty file parses as a key file without groups, so a log fresh from createStatusLog is
    // valid input.
    file = g_key_file_new();
    // Comments and translations are kept because the whole file is written back after each count.
    if (!g_key_file_load_from_data(file, content->str, content->len,
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                              G_KEY_FILE_KEEP_TRANSLATIONS),
                                   error)) {
      g_key_file_free(file);
      file = nullptr;
    }
  }
  g_string_free(content, TRUE);
  return file;
}

// Replaces the file by rename, only while its path is still a regular file
// of this process's user.
bool saveOwn(GKeyFile* file, const std::string& path, GError** error) {
  // lstat looks at the path itself, so a link is seen as a link and refused instead of being
  // judged by its target.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    const int lstatError = errno;
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(lstatError), g_strerror(lstatError));
    return false;
  }
  if (const int refused = refusal(status, geteuid())) {
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(refused), g_strerror(refused));
    return false;
  }
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  // A new file renamed over the old one: whatever is planted at the path in
  // the meantime is replaced, never written through.
  const bool saved = g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                              G_FILE_SET_CONTENTS_CONSISTENT, statusLogMode, error);
  g_free(data);
  return saved;
}

}  // namespace

std::string statusLogPath(int channel) {
  return "/tmp/seriallink" + std::to_string(channel) + ".log";
}

void createStatusLog(int channel) {
  const std::string name = statusLogPath(channel);
  const std::string path = ovk::devicePath(name);
  // With O_CREAT and O_EXCL the open fails with EEXIST for anything at the path, even a link whose
  // target does not exist.
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, statusLogMode);
  if (fd < 0) {
    // An existing log is the normal case after a restart, and its counts go on.
    if (errno == EEXIST) return;
    ovk::log::write(LOG_ERR, "Failed to open logfile %s (%d) (%s), channel %d", name.c_str(), errno,
                    std::strerror(errno), channel + 1);
    return;
  }
  // The mode is meant as given, whatever the umask.
  fchmod(fd, statusLogMode);
  if (close(fd) != 0) {
    ovk::log::write(LOG_ERR, "Failed to close logfile %s (%d) (%s), channel %d", name.c_str(), errno,
                    std::strerror(errno), channel + 1);
  }
}

int openStatusLogForReading(const std::string& path, uid_t owner, int* error) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type check below then
  // refuses it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // The check is made on the open descriptor, so it holds for the very file that will be read,
  // even if the path is replaced meanwhile.
  struct stat status;
  if (fstat(fd, &status) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  if (const int refused = refusal(status, owner)) {
    *error = refused;
    close(fd);
    return -1;
  }
  // Regular files do not block; reads may wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool countStatus(int channel, int status) {
  const std::string name = statusLogPath(channel);
  const std::string path = ovk::devicePath(name);
  const char* key = statusLogKey(status);
  GError* error = nullptr;
  GKeyFile* file = loadOwn(path, &error);
  bool counted = false;
  if (file == nullptr) {
    ovk::log::write(LOG_ERR, "Failed to load %s: %s", name.c_str(), error->message);
  } else {
    GError* keyError = nullptr;
    // The call returns 0 both for a missing key and for a value that is no number; only keyError
    // tells them apart. A missing key or group starts the count at 0, while a bad value leaves the
    // file untouched.
    const gint count = g_key_file_get_integer(file, group, key, &keyError);
    const bool missing = keyError != nullptr && (g_error_matches(keyError, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
                                                 g_error_matches(keyError, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND));
    if (keyError != nullptr && !missing) {
      ovk::log::write(LOG_ERR, "Error getting key %s from file %s: %s", key, name.c_str(), keyError->message);
    } else {
      // A count at the top of the range stays there.
      const gint before = missing ? 0 : count;
      g_key_file_set_integer(file, group, key, before < G_MAXINT ? before + 1 : G_MAXINT);
      // error is still null here because the load succeeded, as GLib requires before it is passed
      // on again.
      counted = saveOwn(file, path, &error);
      if (!counted) ovk::log::write(LOG_ERR, "Error saving key file %s: %s", name.c_str(), error->message);
    }
    if (keyError != nullptr) g_error_free(keyError);
    g_key_file_free(file);
  }
  if (error != nullptr) g_error_free(error);
  if (!counted) ovk::log::write(LOG_ERR, "Failed to log status, channel %d", channel + 1);
  return counted;
}

}  // namespace linktools
