// Channel information documents: the text a producer registers and a
// consumer reads back (GetInfo). Whatever parses must write out again and
// read back to the same text.
#include <cstdlib>
#include <string>

#include "mdb/mdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mdb_error_t* error = nullptr;
  mdb_channel_info_t* info = mdb_channel_info_create_from_json(text.c_str(), &error);
  mdb_error_destroy(&error);
  if (info == nullptr) return 0;
  const mdb_dict_t* dict = mdb_channel_info_get_application_data(info, &error);
  const char* value = mdb_dict_get_str(dict, "name", &error);
  mdb_error_destroy(&error);
  if (value != nullptr) {
    volatile size_t length = std::string(value).size();
    (void)length;
  }
  char* written = mdb_channel_info_to_json(info, &error);
  if (written == nullptr) std::abort();
  mdb_channel_info_t* again = mdb_channel_info_create_from_json(written, &error);
  if (again == nullptr) std::abort();
  char* rewritten = mdb_channel_info_to_json(again, &error);
  if (rewritten == nullptr || std::string(rewritten) != written) std::abort();
  std::free(rewritten);
  std::free(written);
  mdb_channel_info_destroy(&again);
  mdb_channel_info_destroy(&info);
  return 0;
}
