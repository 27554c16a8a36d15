// linkstat: prints, for each of the four serial links, the attached sensor
// unit and the link's status log.
//
//   Channel 2: 2137-RE s/n:S
//   [log]
//   connected=3
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace linktools {

// The unit line of the channel index, when its link exists and sends a header.
void print_unit_status(int channel, std::FILE* out);
// The channel's status log byte for byte, when it is a regular file of owner.
void print_status_log(int channel, uid_t owner, std::FILE* out);
// The owner of the status logs: the user "linkmond", (uid_t)-1 (nobody)
// when there is no such user.
uid_t linkstat_log_owner();
// Every channel: unit line, status log (when owned by logOwner), one newline.
void linkstat_run(std::FILE* out, uid_t logOwner);

}  // namespace linktools
