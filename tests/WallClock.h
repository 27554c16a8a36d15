// The wall clock of a program run with the preloaded clock shim
// (tests/support/wallclock): the test sets it before and while the program
// runs; the program's steady clock runs on untouched.
//
//   e2e::WallClock clock(scratch / "wall_clock", SW_WALL_CLOCK_SHIM);
//   clock.set(secondsSince1970(40));              // the program starts in 1970
//   device.runScenewatchWith(during, clock.environment());
//   clock.set(clock.now() - std::chrono::hours(1));  // and is set back an hour
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace e2e {

class WallClock {
 public:
  // Creates the offset file (offset 0); the shim is the library to preload.
  WallClock(std::filesystem::path file, std::string shim);
  ~WallClock();
  WallClock(const WallClock&) = delete;
  WallClock& operator=(const WallClock&) = delete;

  // From now on the program's wall clock reads `time` (to the second) and
  // runs on from there.
  void set(std::chrono::system_clock::time_point time);
  // What the program's wall clock reads now.
  std::chrono::system_clock::time_point now() const;
  // The environment that preloads the shim into a child program (into the
  // emulated program, under an emulator) with the offset file.
  std::map<std::string, std::string> environment() const;

 private:
  std::filesystem::path file_;
  std::string shim_;
  std::int32_t* offset_ = nullptr;  // seconds, in the shared mapping of the file
};

}  // namespace e2e
