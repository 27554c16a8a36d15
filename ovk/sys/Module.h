// Helpers for the platform libraries that are loaded at run time by file
// name: look a function up, close the module.
//
//   lookUp(handle, create_, "video_scene_subscriber_create");   // throws when absent
//   closeModule(handle, "libmovefeed.so.1");
#pragma once

#include <dlfcn.h>
#include <syslog.h>

#include <stdexcept>
#include <string>

#include "ovk/sys/Log.h"

namespace ovk {

template <typename F>
void lookUp(void* handle, F& function, const char* name) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  if (function == nullptr) throw std::runtime_error(std::string("Could not open function ") + name);
}

// Closes an open module; a failure is logged, nothing more can be done.
inline void closeModule(void* handle, const char* fileName) {
  if (handle != nullptr && dlclose(handle) != 0) {
    const char* error = dlerror();
    ovk::log::write(LOG_WARNING, "Could not close module %s: %s\n", fileName, error != nullptr ? error : "");
  }
}

}  // namespace ovk
