// Test helper: a producer process of its own on the library. It registers
// one channel, prints "registered" once the broker accepted it and holds it
// until it is killed (tests kill it with SIGKILL, as a crash would).
//
//   mdb-held-channel TOPIC SOURCE
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "mdb/mdb.h"

namespace {

std::mutex mutex;
std::condition_variable changed;
int outcome = 0;  // guarded by mutex: 1 registered, -1 failed

void finish(int result) {
  std::lock_guard<std::mutex> lock(mutex);
  if (outcome == 0) outcome = result;
  changed.notify_all();
}

void onDone(const mdb_error_t* error, void*) { finish(error == nullptr ? 1 : -1); }
void onError(const mdb_error_t* error, void*) {
  std::fprintf(stderr, "mdb-held-channel: %s\n", error->message);
  finish(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TOPIC SOURCE\n", argv[0]);
    return 2;
  }
  mdb_connection_t* connection = mdb_connection_create(onError, nullptr, nullptr);
  mdb_channel_config_t* config = mdb_channel_config_create(argv[1], argv[2], nullptr);
  if (connection == nullptr || config == nullptr ||
      mdb_channel_create_async(connection, config, onDone, nullptr, nullptr) == nullptr) {
    return 1;
  }
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [] { return outcome != 0; });
  if (outcome < 0) return 1;
  std::printf("registered\n");
  std::fflush(stdout);
  for (;;) pause();
}
