// Fuzz target: a scene script, as the stand-ins read it from the device tree.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "sim/scene/Scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream script(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const sim::Scene scene = sim::parseScene(script);
    (void)scene.select(sim::Kind::detector, 1);
  } catch (const sim::SceneError&) {
  }
  return 0;
}
