// Credentials files: any bytes give 0 with two words of at most 63
// characters, or -5.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdb/data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  char* user = nullptr;
  char* password = nullptr;
  const int result = tidewire::scanCredentials(file, &user, &password);
  std::fclose(file);
  if (result == 0 && (user == nullptr || password == nullptr || std::strlen(user) > 63 || std::strlen(password) > 63)) {
    std::abort();
  }
  if (result != 0 && result != -5) std::abort();
  std::free(user);
  std::free(password);
  return 0;
}
