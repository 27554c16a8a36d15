/*
 * Turns a receiver type into a readable class name, or the raw type name if demangling fails.
 */
#include "trackmerge/daemon/Receivers.h"

#include <cxxabi.h>

#include <cstdlib>

namespace trackmerge {

std::string receiverName(ReceiverType type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  // The demangler allocates with malloc.
  std::free(demangled);
  return name;
}

}  // namespace trackmerge
