// Credentials files: any bytes give 0 with exactly two words of at most 63
// characters and no NUL, or -5.
#include <cstdlib>
#include <cstring>

#include "mdb/data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* user = nullptr;
  char* password = nullptr;
  const int result = tidewire::parseCredentials(reinterpret_cast<const char*>(data), size, &user, &password);
  if (result == 0 &&
      (user == nullptr || password == nullptr || std::strlen(user) == 0 || std::strlen(password) == 0 ||
       std::strlen(user) > tidewire::maxCredentialsWord || std::strlen(password) > tidewire::maxCredentialsWord ||
       std::strlen(user) + std::strlen(password) >= size)) {
    std::abort();
  }
  if (result != 0 && (result != -5 || user != nullptr || password != nullptr)) std::abort();
  std::free(user);
  std::free(password);
  return 0;
}
