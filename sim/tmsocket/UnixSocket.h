// A connected Unix stream socket (close-on-exec) to the path, as a client of
// trackmerge's sockets opens it.
//
//   const int fd = connectUnixSocket(path);   // -1 with errno on failure
#pragma once

#include <string>

int connectUnixSocket(const std::string& path);
