// The simulated camera's scene script: what its detector, motion tracker and
// radar see, channel by channel, and the platform events to inject, each at a
// time on a looping scene clock. The format is described in sim/README.md.
//
//   std::optional<sim::Scene> scene = sim::loadDeviceScene();  // DEVICE_ROOT/sim/scene.jsonl
//   for (const sim::Entry& e : scene->select(sim::Kind::detector, 1)) ...
//   std::shared_ptr<const sim::Scene> held = sim::deviceScene();  // read once, kept
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

enum class Kind { detector, tracker, radar, platform };

struct Entry {
  double t = 0.0;     // seconds from the start of the loop
  int channel = 0;    // 0 when the line names none
  Kind kind = Kind::detector;
  std::string event;  // the platform event's name; empty for the others
  nlohmann::json body;  // the detector, tracker or radar object; the whole line for platform events
  int line = 0;
};

struct Scene {
  std::string name;
  double duration = 0.0;        // length of one loop in seconds
  std::vector<Entry> entries;   // by time, in file order on equal times

  // The entries of one kind; with channel 0 those of every channel.
  std::vector<Entry> select(Kind kind, int channel) const;
  // The platform events of that name for the channel: those naming it and
  // those naming no channel. With channel 0, those of every channel.
  std::vector<Entry> selectEvents(const std::string& event, int channel) const;
  // The same, pointing into the scene instead of copying.
  std::vector<const Entry*> find(Kind kind, int channel) const;
  std::vector<const Entry*> findEvents(const std::string& event, int channel) const;
};

// Both lists in one, by time; on equal times a's entries first.
std::vector<Entry> mergeEntries(std::vector<Entry> a, const std::vector<Entry>& b);
std::vector<const Entry*> mergeEntries(std::vector<const Entry*> a, const std::vector<const Entry*>& b);

// A script that does not follow the format; what() starts with "line N: ".
class SceneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `abandoned`, when given, is asked before each line: once it holds, the
// parse stops with a SceneError.
Scene parseScene(std::istream& in, const std::function<bool()>& abandoned = {});

// Where the simulated device keeps its scene script.
inline constexpr const char* kDeviceScenePath = "/sim/scene.jsonl";

// The scene of the simulated device; nothing when DEVICE_ROOT is unset or the
// device has no scene. A script that does not parse is logged and ignored.
std::optional<Scene> loadDeviceScene();

// The device's scene as a camera's service holds what it serves: read once
// and kept, and read again only once the file is another one (replaced or
// written since). Each library built with this keeps its own for the life
// of the process and never frees it, so that neither unloading the library
// nor ending the process waits for a large scene to be freed: a library
// that read a scene stays mapped when it is unloaded. Nothing when
// the device has no scene, when it does not parse (logged as by
// loadDeviceScene) or when `abandoned` comes to hold during the read. On a
// thread that the library's unload waits for, call it only once
// meetDeviceScene() said yes.
std::shared_ptr<const Scene> deviceScene(const std::function<bool()>& abandoned = {});
// Whether the device has a scene; when it has, the library stays mapped from
// now on, ready to keep it. Staying mapped takes the loader's lock, which an
// unload holds while the library's destructors wait for its thread: call
// this on the thread that asks for the scene, before the library's own
// thread reads it.
bool meetDeviceScene();
// How often this library's deviceScene() has read the file.
int deviceSceneReads();

// "0a ff" or "0AFF" to bytes; throws SceneError for anything else.
std::string bytesFromHex(const std::string& hex);

}  // namespace sim
