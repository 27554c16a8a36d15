// cairo and pixman keep process-wide tables that no call releases. A library
// that draws with them and may be unloaded by its host (a plug-in, or a
// stand-in a plug-in loaded) keeps them mapped, or the tables show as leaks.
//
//   __attribute__((constructor)) void pin() { drawpin::pinDrawingLibraries(); }
#pragma once

#include <dlfcn.h>

namespace drawpin {

inline void pinDrawingLibraries() {
  for (const char* library : {"libcairo.so.2", "libpixman-1.so.0"}) {
    dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace drawpin
