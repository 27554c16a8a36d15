// The parsed scenario configuration shared by the scenarios, overlays,
// events and the HTTP API.
#pragma once

namespace scw {

// Grows with the configuration model; today it carries nothing.
class Configuration {
 public:
  // Removes every stream drawing in place.
  void removeStreamDrawings() {}
};

}  // namespace scw
