/* A wall clock a whole-program test can set while the program runs.
 *
 * Preloaded into the program (LD_PRELOAD), it adds an offset in whole
 * seconds to every reading of the system's wall clock (clock_gettime of the
 * real-time clocks, gettimeofday, time); the steady clock is left alone, as
 * when a time service or a user sets a camera's clock. The offset is the
 * 32-bit signed number at the start of the file that SW_WALL_CLOCK_OFFSET_FILE
 * names, mapped shared, so that the test changes it by writing the file (see
 * tests/WallClock.h). Without the variable or the file the offset is 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static pthread_once_t mapped_once = PTHREAD_ONCE_INIT;
static const int32_t* offset_seconds = NULL;

static void map_offset(void) {
  const char* path = getenv("SW_WALL_CLOCK_OFFSET_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = mmap(NULL, sizeof(int32_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped != MAP_FAILED) offset_seconds = (const int32_t*)mapped;
}

static time_t offset(void) {
  pthread_once(&mapped_once, map_offset);
  return offset_seconds == NULL ? 0 : (time_t)__atomic_load_n(offset_seconds, __ATOMIC_RELAXED);
}

/* The kernel's clock itself: the library's own entry points are the ones
 * replaced here. */
static int read_clock(clockid_t id, struct timespec* now) { return (int)syscall(SYS_clock_gettime, id, now); }

int clock_gettime(clockid_t id, struct timespec* now) {
  const int result = read_clock(id, now);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) now->tv_sec += offset();
  return result;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
  (void)zone;
  struct timespec exact;
  if (clock_gettime(CLOCK_REALTIME, &exact) != 0) return -1;
  now->tv_sec = exact.tv_sec;
  now->tv_usec = (suseconds_t)(exact.tv_nsec / 1000);
  return 0;
}

time_t time(time_t* out) {
  struct timespec exact;
  if (clock_gettime(CLOCK_REALTIME, &exact) != 0) return (time_t)-1;
  if (out != NULL) *out = exact.tv_sec;
  return exact.tv_sec;
}
