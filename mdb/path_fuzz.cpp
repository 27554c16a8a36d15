// Object paths received from the broker: parsing gives both names or none,
// and a channel path made from parsed names parses back to the same names
// (unless a name has "_" beside ".", which the "__" escape cannot tell
// apart; the name rule allows no such name).
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdb/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  char* producer = nullptr;
  char* channel = nullptr;
  mdb_control_get_producer_name_and_channel(path.c_str(), &producer, &channel);
  if ((producer == nullptr) != (channel == nullptr)) std::abort();
  const auto ambiguous = [](const char* name) {
    return std::strstr(name, "_.") != nullptr || std::strstr(name, "._") != nullptr;
  };
  if (producer != nullptr && !ambiguous(producer) && !ambiguous(channel)) {
    char* again = mdb_control_dbus_object_path_create(producer, channel);
    char* producerAgain = nullptr;
    char* channelAgain = nullptr;
    mdb_control_get_producer_name_and_channel(again, &producerAgain, &channelAgain);
    if (producerAgain == nullptr || std::strcmp(producer, producerAgain) != 0 ||
        std::strcmp(channel, channelAgain) != 0) {
      std::abort();
    }
    std::free(again);
    std::free(producerAgain);
    std::free(channelAgain);
  }
  std::free(producer);
  std::free(channel);
  return 0;
}
