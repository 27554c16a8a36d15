// The status log of each link, "/tmp/seriallink%d.log": a key file with group
// "log" counting the headers read per status. It lies in world-writable
// /tmp, so it is only ever used when it is a regular file of the expected
// user, and never through a link.
//
//   createStatusLog(0);                          // once per monitor thread
//   countStatus(0, LINK_STATUS_CONNECTED);       // "connected" + 1
//   int fd = openStatusLogForReading(path, uid, &error);   // for the status tool
#pragma once

#include <sys/types.h>

#include <string>

namespace linktools {

// "/tmp/seriallink%d.log" of the channel index, as the system names it.
std::string statusLogPath(int channel);

// Creates the file with mode 0664 when nothing is at its path; leaves an
// existing path alone. Logs a failure with the channel index + 1.
void createStatusLog(int channel);

// Opens the file at the device path for reading, without following a link
// and without blocking on a FIFO, and only when it is a regular file owned
// by owner. -1 otherwise, with *error set: the open's errno, ELOOP for a
// link, EACCES for anything else.
int openStatusLogForReading(const std::string& path, uid_t owner, int* error);

// Adds one to the status's key. Only a regular file of this process's user
// is loaded and replaced (by rename); false after logging otherwise.
bool countStatus(int channel, int status);

}  // namespace linktools
