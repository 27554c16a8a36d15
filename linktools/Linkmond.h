// linkmond: watches the serial links of the four channels until SIGTERM,
// SIGINT or SIGQUIT.
//
//   linkmond [-n|--no-daemon]
#pragma once

namespace linktools {

// The whole program: 0 after a stop by signal, 1 when start-up fails.
int linkmond_run(int argc, char** argv);

}  // namespace linktools
