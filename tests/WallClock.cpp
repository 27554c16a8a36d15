/*
 * Shifts a child program's wall clock through an offset in whole seconds, kept in a file that is
 * mapped shared. set() stores the wanted time minus the system time and now() adds it back, so a
 * change reaches a running child without a restart. environment() gives the child the file's path
 * and the shim to preload.
 */
#include "tests/WallClock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e {

WallClock::WallClock(std::filesystem::path file, std::string shim) : file_(std::move(file)), shim_(std::move(shim)) {
  const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file_.string());
  // The file was just truncated to nothing, and touching a mapping past the end of its file raises
  // SIGBUS. The added bytes are zero, hence the initial offset 0.
  const bool sized = ::ftruncate(fd, 4096) == 0;
  void* mapped = sized ? ::mmap(nullptr, sizeof(std::int32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::runtime_error("cannot map " + file_.string());
  offset_ = static_cast<std::int32_t*>(mapped);
}

WallClock::~WallClock() { ::munmap(offset_, sizeof(std::int32_t)); }

void WallClock::set(std::chrono::system_clock::time_point time) {
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(time - std::chrono::system_clock::now());
  __atomic_store_n(offset_, static_cast<std::int32_t>(offset.count()), __ATOMIC_RELAXED);
}

std::chrono::system_clock::time_point WallClock::now() const {
  return std::chrono::system_clock::now() + std::chrono::seconds(__atomic_load_n(offset_, __ATOMIC_RELAXED));
}

std::map<std::string, std::string> WallClock::environment() const {
  std::map<std::string, std::string> env{{"SW_WALL_CLOCK_OFFSET_FILE", file_.string()}};
#ifdef SW_PROGRAM_LAUNCHER
  // For the emulated program, not the emulator.
  env["QEMU_SET_ENV"] = "LD_PRELOAD=" + shim_;
#else
  env["LD_PRELOAD"] = shim_;
#endif
  // A sanitized program wants its runtime first among the libraries; the
  // shim comes before it and is not sanitized.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return env;
}

}  // namespace e2e
