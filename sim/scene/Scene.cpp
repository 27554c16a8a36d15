/*
 * Reads a scene script line by line into time-ordered entries, answers queries on them, and keeps
 * the device's scene for the life of the process. parseScene throws SceneError on the first line
 * that breaks the format; readScene turns that into a logged warning and an empty result.
 * deviceScene goes through readScene too, but holds the result in a store under a mutex, together
 * with the identity of the file it came from, and reads again when that identity changes. The
 * store is made only once a scene file has been found.
 */
#include "sim/scene/Scene.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "ovk/JsonDepth.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace sim {
namespace {

using nlohmann::json;

[[noreturn]] void fail(int line, const std::string& what) {
  throw SceneError("line " + std::to_string(line) + ": " + what);
}

// An optional channel may be left out or be 0, both giving 0; a required one must be present and
// at least 1. Either way 1000 is the highest accepted.
int channelOf(const json& j, int line, bool required) {
  if (!j.contains("channel")) {
    if (required) fail(line, "\"channel\" is missing");
    return 0;
  }
  const json& c = j["channel"];
  if (!c.is_number_integer() || c.get<long long>() < (required ? 1 : 0) || c.get<long long>() > 1000) {
    fail(line, "\"channel\" must be a whole number from " + std::string(required ? "1" : "0"));
  }
  return c.get<int>();
}

}  // namespace

// The pointers lead into this scene's entries, so they hold only while the scene lives and its
// entries are not changed.
std::vector<const Entry*> Scene::find(Kind kind, int channel) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries) {
    if (e.kind == kind && (channel == 0 || e.channel == channel)) out.push_back(&e);
  }
  return out;
}

std::vector<const Entry*> Scene::findEvents(const std::string& event, int channel) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries) {
    // An event without a channel is stored with channel 0 and matches whichever channel is asked
    // for. With events on channels 0 and 3, asking for 3 finds both and asking for 1 finds just
    // the first.
    if (e.kind == Kind::platform && e.event == event && (channel == 0 || e.channel == channel || e.channel == 0)) {
      out.push_back(&e);
    }
  }
  return out;
}

namespace {
std::vector<Entry> copied(const std::vector<const Entry*>& found) {
  std::vector<Entry> out;
  out.reserve(found.size());
  for (const Entry* e : found) out.push_back(*e);
  return out;
}
}  // namespace

std::vector<Entry> Scene::select(Kind kind, int channel) const {
  return copied(find(kind, channel));
}

std::vector<Entry> Scene::selectEvents(const std::string& event, int channel) const {
  return copied(findEvents(event, channel));
}

std::vector<Entry> mergeEntries(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  // b's entries were appended behind a's, and a stable sort keeps them there on equal times.
  std::stable_sort(a.begin(), a.end(), [](const Entry& x, const Entry& y) { return x.t < y.t; });
  return a;
}

std::vector<const Entry*> mergeEntries(std::vector<const Entry*> a, const std::vector<const Entry*>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::stable_sort(a.begin(), a.end(), [](const Entry* x, const Entry* y) { return x->t < y->t; });
  return a;
}

// A scene line is a flat record; copying a deeply nested one would run out
// of stack.
constexpr int kMaxLineDepth = 64;

Scene parseScene(std::istream& in, const std::function<bool()>& abandoned) {
  Scene scene;
  bool haveHeader = false;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (abandoned && abandoned()) fail(line, "abandoned");
    // getline removes only the newline, so a script with CRLF line ends still carries the carriage
    // return here.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Blank lines are skipped but have been counted, so line numbers in errors match the file.
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    json j;
    try {
      j = ovk::parseJsonWithDepthLimit(text, kMaxLineDepth);
    } catch (const std::length_error&) {
      fail(line, "nested too deep");
    } catch (const json::exception&) {
      fail(line, "not a JSON object");
    }
    if (!j.is_object()) fail(line, "not a JSON object");
    if (!haveHeader) {
      if (!j.contains("scene") || !j["scene"].is_string()) fail(line, "the first line must name the scene");
      if (!j.contains("duration") || !j["duration"].is_number() || !(j["duration"].get<double>() > 0.0)) {
        fail(line, "\"duration\" must be a number of seconds above 0");
      }
      scene.name = j["scene"].get<std::string>();
      scene.duration = j["duration"].get<double>();
      haveHeader = true;
      continue;
    }
    Entry e;
    e.line = line;
    if (!j.contains("t") || !j["t"].is_number()) fail(line, "\"t\" is missing");
    e.t = j["t"].get<double>();
    // The end is excluded because an entry at t equal to the duration would fall on the same
    // moment as t = 0 of the next loop.
    if (!(e.t >= 0.0 && e.t < scene.duration)) fail(line, "\"t\" must lie in [0, duration)");
    int kinds = 0;
    for (const char* key : {"detector", "tracker", "radar", "platform"}) kinds += j.contains(key) ? 1 : 0;
    if (kinds != 1) fail(line, "expected exactly one of \"detector\", \"tracker\", \"radar\", \"platform\"");
    if (j.contains("platform")) {
      if (!j["platform"].is_string() || j["platform"].get<std::string>().empty()) fail(line, "\"platform\" must name an event");
      e.kind = Kind::platform;
      e.event = j["platform"].get<std::string>();
      e.channel = channelOf(j, line, false);
      // The "platform" value is just the event's name, so the whole line is kept to preserve the
      // fields beside it.
      e.body = j;
    } else {
      const char* key = j.contains("detector") ? "detector" : j.contains("tracker") ? "tracker" : "radar";
      e.kind = j.contains("detector") ? Kind::detector : j.contains("tracker") ? Kind::tracker : Kind::radar;
      if (!j[key].is_object()) fail(line, std::string("\"") + key + "\" must be an object");
      e.channel = channelOf(j, line, true);
      e.body = j[key];
    }
    scene.entries.push_back(std::move(e));
  }
  if (!haveHeader) throw SceneError("line 1: the scene has no header line");
  // Replay relies on this order: it looks for the next due entry from the front and posts each one
  // after the other. Stability keeps file order on equal times.
  std::stable_sort(scene.entries.begin(), scene.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.t < b.t; });
  return scene;
}

namespace {

std::optional<Scene> readScene(const std::string& path, const std::function<bool()>& abandoned) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  try {
    return parseScene(in, abandoned);
  } catch (const SceneError& e) {
    // Giving up also arrives as a SceneError, so the callback is asked again to tell it from a
    // broken script, which alone deserves a warning.
    if (abandoned && abandoned()) return std::nullopt;
    ovk::log::write(LOG_WARNING, "Ignoring the simulated scene %s: %s\n", path.c_str(), e.what());
    return std::nullopt;
  }
}

// Which file a scene was read from: its path and what says it is still the
// same file with the same content.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool pipe = false;

  // Empty when stat fails, which callers take as there being no scene.
  static std::optional<FileIdentity> of(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{path,
                        status.st_dev,
                        status.st_ino,
                        status.st_size,
                        nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim),
                        S_ISFIFO(status.st_mode)};
  }
  static std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  // The change time is compared as well because a rewrite moves it even when the size stays the
  // same and the modification time is set back. pipe takes no part; it only tells deviceScene when
  // to take the identity.
  bool operator==(const FileIdentity& o) const {
    return path == o.path && device == o.device && inode == o.inode && size == o.size &&
           modifiedNs == o.modifiedNs && changedNs == o.changedNs;
  }
};

struct SceneStore {
  std::mutex mutex;  // guards everything below; held while a scene is read
  std::optional<FileIdentity> readFrom;
  std::shared_ptr<const Scene> scene;
  int reads = 0;
};

SceneStore& store();

// A library that holds a scene stays mapped once its user unloads it: the
// scene is the simulated service's, which outlives a client, and freeing it
// would hold up the unload. One that never met a scene unloads as any.
void keepLoaded() {
  Dl_info self;
  if (::dladdr(reinterpret_cast<void*>(&store), &self) == 0 || self.dli_fname == nullptr) return;
  // RTLD_NOLOAD finds the library already mapped instead of loading it, and RTLD_NODELETE marks it
  // to stay. The mark outlasts the dlclose, which merely gives back the reference taken here.
  if (void* handle = ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(handle);
}

// Made once a scene file is met, and then never destroyed: freeing a large
// scene is what an unload or an exit must not wait for.
std::atomic<SceneStore*> made{nullptr};
// Lets one thread make the store while others wait. The separate atomic pointer lets
// deviceSceneReads() look for a store without creating one.
std::once_flag making;

SceneStore& store() {
  std::call_once(making, [] {
    keepLoaded();
    made.store(new SceneStore);
  });
  return *made.load();
}

}  // namespace

std::optional<Scene> loadDeviceScene() {
  if (!ovk::hasDeviceRoot()) return std::nullopt;
  return readScene(ovk::devicePath(kDeviceScenePath), {});
}

bool meetDeviceScene() {
  if (!ovk::hasDeviceRoot() || !FileIdentity::of(ovk::devicePath(kDeviceScenePath))) return false;
  // Called for its side effect: the first call pins the library and makes the store.
  store();
  return true;
}

std::shared_ptr<const Scene> deviceScene(const std::function<bool()>& abandoned) {
  if (!meetDeviceScene()) return nullptr;
  const std::string path = ovk::devicePath(kDeviceScenePath);
  SceneStore& s = store();
  // Held through the read, so callers arriving meanwhile wait and then share its result instead of
  // parsing the file again.
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::optional<FileIdentity> before = FileIdentity::of(path);
  if (!before) return nullptr;
  // The kept scene may be null: a script that did not parse is remembered too, so it is not parsed
  // and logged again until the file changes.
  if (s.readFrom && *s.readFrom == *before) return s.scene;
  // Counted before the outcome is known, so abandoned and failed reads count as well.
  ++s.reads;
  std::optional<Scene> read = readScene(path, abandoned);
  if (!read) {
    // An abandoned read is not remembered: the next one reads again.
    if (abandoned && abandoned()) return nullptr;
    s.scene.reset();
  } else {
    // Only the store's reference is replaced; a player still holding the previous scene keeps it
    // alive.
    s.scene = std::make_shared<Scene>(std::move(*read));
  }
  // What was read is the file as it stood before the read: one replaced or
  // rewritten meanwhile is another, read next time. A pipe's writer moves
  // its times on as it writes, so a pipe is known by how it stands after.
  s.readFrom = before->pipe ? FileIdentity::of(path) : before;
  return s.scene;
}

int deviceSceneReads() {
  SceneStore* s = made.load();
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->reads;
}

std::string bytesFromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    // Spaces are dropped before digits are paired, so they need not fall between bytes: "0a ff"
    // and "0 aff" both become 0aff, then the bytes 0x0a and 0xff.
    if (c == ' ') continue;
    // isxdigit is undefined for negative values other than EOF, which a plain char above 0x7f can
    // be, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw SceneError("not a hexadecimal byte string");
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw SceneError("odd number of hexadecimal digits");
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

}  // namespace sim
