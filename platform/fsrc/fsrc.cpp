/*
 * Simulates a frame capture library: each request reads the device's JSON setup afresh, and a
 * started stream plays scene entries as drawn NV12 pictures. Handles are GObjects with a C++ state
 * attached, except buffers, which are bare heap objects that pass from a stream's queue to the
 * caller. Frames arrive on a replay worker or from a test control, enter the stream's queue under
 * one global mutex, and an eventfd tells pollers that a request is worthwhile. Test controls reach
 * live streams through the shared registry of open streams. Playback has to be stopped without
 * holding that mutex, because a delivery in progress takes it too.
 */
#include "platform/fsrc/fsrc.h"

#include <glib-object.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/DevicePath.h"
#include "platform/fsrc/fsrc_control.h"
#include "sim/scene/Player.h"
#include "sim/scene/Scene.h"

using nlohmann::json;

// Declared ahead and outside the unnamed namespace because Global keeps pointers to streams, while
// the stream's own members call global().
struct StreamState;

namespace {

// Bounds each stream's queue. A reader that falls behind loses the oldest frames: the ninth
// waiting frame pushes out the first.
constexpr std::size_t kMaxQueuedFrames = 8;

// Values of a map: a string, an unsigned number or a flag.
struct Value {
  // Decides which one of the three fields below counts. The setters fill the fields by position,
  // so their order matters.
  enum Type { string, uint32, boolean } type = string;
  std::string text;
  uint32_t number = 0;
  bool flag = false;
};
using MapState = std::map<std::string, Value>;

struct ChannelState {
  uint32_t id = 0;
};

struct SystemState {};

// What both fsrc_buffer and fsrc_frame pointers really point to. It is no GObject and has no
// reference count.
struct BufferState {
  std::vector<uint8_t> pixels;
  int64_t timestampUs = 0;
};

// The objects the library hands out are plain GObjects carrying their state.
GQuark stateQuark() {
  static const GQuark quark = g_quark_from_static_string("fsrc-state");
  return quark;
}

// Hands ownership of the state to the object: the destroy function deletes it when the last
// reference is dropped, so g_object_unref is all a caller needs.
template <typename State>
GObject* newObject(State* state) {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set_qdata_full(object, stateQuark(), state, [](gpointer p) { delete static_cast<State*>(p); });
  return object;
}

// The cast is unchecked because all states share one quark. State must be the type the handle was
// created with; only a null handle, or an object without state, gives null.
template <typename State, typename Handle>
State* stateOf(Handle* handle) {
  if (handle == nullptr) return nullptr;
  return static_cast<State*>(g_object_get_qdata(reinterpret_cast<GObject*>(handle), stateQuark()));
}

// GLib ignores a null error pointer, so callers may pass NULL. The literal variant keeps a percent
// sign in the message from being read as a format.
void setError(GError** error, int code, const std::string& message) {
  g_set_error_literal(error, FSRC_ERROR, code, message.c_str());
}

// The device's capture setup; nothing when it has none.
std::optional<json> readDevice() {
  // Read again on each call, so a changed setup takes effect at the next request. Parsing with
  // exceptions off turns malformed text into a discarded value, which the object check below
  // rejects just like a missing file.
  std::ifstream in(ovk::devicePath("/sim/fsrc.json"));
  if (!in) return std::nullopt;
  json device = json::parse(in, nullptr, false);
  if (!device.is_object()) return std::nullopt;
  return device;
}

// Returns a copy of the first channel with this id, so the result doesn't depend on the lifetime
// of the parsed setup.
std::optional<json> findChannel(const json& device, uint32_t id) {
  for (const json& channel : device.value("channels", json::array())) {
    // Widening to 64 bits keeps a missing id (-1) from matching UINT32_MAX, which fsrc_stream_new
    // passes when the settings name no channel: -1 is compared with 4294967295.
    if (channel.value("id", -1) == static_cast<int64_t>(id)) return channel;
  }
  return std::nullopt;
}

struct Global {
  std::mutex mutex;  // guards everything below and each stream's frames
  // Creations still to fail; each attempt that reaches the check in fsrc_stream_new uses one up.
  int failCreations = 0;
  bool hold = false;
  // Buffers taken with fsrc_stream_get_buffer and not yet returned; frames still queued don't
  // count.
  int outstanding = 0;
  int streams = 0;
  uint32_t nextStreamId = 100;
  // Settings of creation attempts as text, including attempts that were then refused.
  std::vector<std::map<std::string, std::string>> created;
  // Not owning: a stream enters at creation and removes itself in its destructor, so under the
  // lock the pointers found here are valid.
  std::set<StreamState*> open;
};

Global& global() {
  static Global* g = new Global;  // outlives streams released at exit
  return *g;
}

}  // namespace

// State behind a stream this program opened. The settings are fixed before the stream is
// registered; the started flag, the queue and the restart flag change under the global lock, while
// the player is handled outside it.
struct StreamState {
  uint32_t id = 0;
  uint32_t captureChannel = 0;
  // Scene channel whose detections are drawn; with 0 the stream starts but plays nothing by
  // itself.
  int sceneChannel = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool started = false;
  int fd = -1;
  std::deque<std::unique_ptr<BufferState>> frames;
  // Set by raiseExpectedErrorForTest and cleared by the next buffer request, which reports it.
  // Being a flag, it turns several raises before that request into one error.
  bool restartPending = false;
  // The replay is built on a reference to the worker, so the worker is declared first and outlives
  // it.
  std::unique_ptr<sim::Worker> worker;
  std::unique_ptr<sim::Replay> replay;

  // Runs when the last reference to the stream's object goes. Playback stops before the lock is
  // taken, as joining a delivery that waits for the same mutex would deadlock. Leaving the
  // registry under the lock keeps the test controls from reaching a dying stream or its closed
  // descriptor.
  ~StreamState() {
    stopPlaying();
    std::lock_guard<std::mutex> lock(global().mutex);
    global().open.erase(this);
    --global().streams;
    if (fd >= 0) close(fd);
  }
  // Does nothing on a stream that isn't playing, so stopping and then releasing a stream is fine.
  // Must be called without the global lock.
  void stopPlaying() {
    if (replay) replay->stop();
    replay.reset();
    worker.reset();  // joins a delivery in hand
  }

  // Under the global lock: the descriptor is readable exactly while a
  // buffer request would not fail with "no frame".
  void updateReadiness() {
    // A pending restart counts even while frames are held, since a buffer request reports it ahead
    // of everything else.
    const bool ready = restartPending || (!global().hold && !frames.empty());
    uint64_t value = 1;
    if (ready) {
      // Writes add to the eventfd counter and a single read resets it to zero, so it is a
      // yes-or-no signal and not a frame count. Three queued frames may leave it at 3 or more;
      // taking the last one empties it. Reading an already empty counter fails harmlessly, which
      // is why the result is ignored.
      if (write(fd, &value, sizeof value) < 0) {
      }
    } else if (read(fd, &value, sizeof value) < 0) {
    }
  }

  // Needs no lock, as it reads only the fixed size. The replay callback can therefore draw before
  // locking.
  std::unique_ptr<BufferState> makeFrame(int64_t timestampUs, const std::vector<fsrc::FrameObject>& objects) const {
    auto buffer = std::make_unique<BufferState>();
    buffer->timestampUs = timestampUs;
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    // Luma plus half as much interleaved chroma: 640 x 480 gives 307200 + 153600 bytes. Luma 16
    // and chroma 128 make a black picture in video range, and the objects change luma alone.
    buffer->pixels.assign(luma + luma / 2, 16);
    std::fill(buffer->pixels.begin() + static_cast<std::ptrdiff_t>(luma), buffer->pixels.end(), 128);
    for (const fsrc::FrameObject& o : objects) {
      // Maps -1..1 to pixel columns and clamps, so a box reaching outside the picture is cut at
      // its edge. With width 640, x = -0.5 gives 160 and x = 0 gives 320.
      auto column = [&](float x) { return std::clamp(static_cast<int64_t>((x + 1.0f) * 0.5f * width), int64_t{0}, int64_t{width}); };
      // Flipped, because y points up in the scene while rows count downwards: with height 480, y =
      // 0.5 gives row 120 and y = -0.5 gives row 360.
      auto row = [&](float y) { return std::clamp(static_cast<int64_t>((1.0f - y) * 0.5f * height), int64_t{0}, int64_t{height}); };
      const uint8_t grey = fsrc::greyLevelOf(o.id);
      // The bottom row and right column are exclusive. A box with swapped edges draws nothing: the
      // loop doesn't run, or the width is raised to 0, which avoids a huge unsigned length. Where
      // boxes overlap, the later object covers the earlier one.
      for (int64_t y = row(o.top); y < row(o.bottom); ++y) {
        std::memset(&buffer->pixels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(column(o.left))], grey,
                    static_cast<std::size_t>(std::max<int64_t>(0, column(o.right) - column(o.left))));
      }
    }
    return buffer;
  }

  // Under the global lock.
  void queueFrame(std::unique_ptr<BufferState> buffer) {
    // Frames for a stream that isn't started are dropped here, which frees them.
    if (!started) return;
    frames.push_back(std::move(buffer));
    if (frames.size() > kMaxQueuedFrames) frames.pop_front();
    updateReadiness();
  }
};

namespace {

std::vector<fsrc::FrameObject> objectsOf(const json& body) {
  std::vector<fsrc::FrameObject> objects;
  for (const json& d : body.value("detections", json::array())) {
    const json box = d.value("box", json::array());
    // Detections without an id or a four-number box are skipped and the rest of the frame is kept.
    // The box order is left, top, right, bottom, as in FrameObject.
    if (!box.is_array() || box.size() != 4 || !d.contains("id")) continue;
    objects.push_back({d["id"].get<int>(), box[0].get<float>(), box[1].get<float>(), box[2].get<float>(),
                       box[3].get<float>()});
  }
  return objects;
}

}  // namespace

extern "C" {

GQuark fsrc_error_quark(void) { return g_quark_from_static_string("fsrc-error-quark"); }

// True for a restart alone. FSRC_ERROR_NO_FRAME gives false, so a polling caller has to check for
// that code separately.
gboolean fsrc_error_is_expected(const GError* error) {
  return error != nullptr && error->domain == FSRC_ERROR && error->code == FSRC_ERROR_RESTARTED;
}

fsrc_map* fsrc_map_new(void) { return reinterpret_cast<fsrc_map*>(newObject(new MapState)); }

// Replaces an earlier value of the key together with its type; a null map is ignored. The other
// setters do the same.
void fsrc_map_set_uint32(fsrc_map* map, const char* key, uint32_t value) {
  if (MapState* m = stateOf<MapState>(map)) (*m)[key] = Value{Value::uint32, "", value, false};
}

void fsrc_map_set_string(fsrc_map* map, const char* key, const char* value) {
  // A null value is stored as an empty string, since std::string can't be built from null.
  if (MapState* m = stateOf<MapState>(map)) (*m)[key] = Value{Value::string, value ? value : "", 0, false};
}

void fsrc_map_set_boolean(fsrc_map* map, const char* key, gboolean value) {
  if (MapState* m = stateOf<MapState>(map)) (*m)[key] = Value{Value::boolean, "", 0, value != FALSE};
}

const char* fsrc_map_get_string(fsrc_map* map, const char* key, const char* default_value) {
  MapState* m = stateOf<MapState>(map);
  if (m == nullptr) return default_value;
  auto found = m->find(key);
  if (found == m->end() || found->second.type != Value::string) return default_value;
  // Points into the stored entry, so setting the same key again may invalidate it.
  return found->second.text.c_str();
}

uint32_t fsrc_map_get_uint32(fsrc_map* map, const char* key, uint32_t default_value) {
  MapState* m = stateOf<MapState>(map);
  if (m == nullptr) return default_value;
  auto found = m->find(key);
  if (found == m->end() || found->second.type != Value::uint32) return default_value;
  return found->second.number;
}

// The object holds no data of the device; creating it only proves that the setup can be read now.
fsrc_system* fsrc_system_new(GError** error) {
  if (!readDevice()) {
    setError(error, FSRC_ERROR_FAILED, "frame capture service unavailable");
    return nullptr;
  }
  return reinterpret_cast<fsrc_system*>(newObject(new SystemState));
}

fsrc_map* fsrc_system_get_info(fsrc_system* system, GError** error) {
  const std::optional<json> device = readDevice();
  if (system == nullptr || !device) {
    setError(error, FSRC_ERROR_FAILED, "frame capture service unavailable");
    return nullptr;
  }
  fsrc_map* map = fsrc_map_new();
  const json platform = device->value("platform", json::object());
  for (const char* key : {"vendor", "chip"}) {
    // The presence check has to come first: indexing a const JSON object with a missing key is
    // undefined. Absent or non-text entries are left out of the map.
    if (platform.contains(key) && platform[key].is_string()) {
      fsrc_map_set_string(map, (std::string("platform.") + key).c_str(), platform[key].get<std::string>().c_str());
    }
  }
  return map;
}

// On failure the caller's list pointer is left untouched; on success a device without channels
// gives NULL, GLib's empty list.
gboolean fsrc_channel_get_all(GList** channels, GError** error) {
  const std::optional<json> device = readDevice();
  if (!device) {
    setError(error, FSRC_ERROR_FAILED, "frame capture service unavailable");
    return FALSE;
  }
  GList* list = nullptr;
  for (const json& channel : device->value("channels", json::array())) {
    list = g_list_append(list, newObject(new ChannelState{channel.value("id", 0u)}));
  }
  *channels = list;
  return TRUE;
}

fsrc_channel* fsrc_channel_get(uint32_t id, GError** error) {
  const std::optional<json> device = readDevice();
  // An unreadable setup is reported as a missing channel too, unlike in fsrc_channel_get_all.
  if (!device || !findChannel(*device, id)) {
    setError(error, FSRC_ERROR_NOT_FOUND, "no capture channel " + std::to_string(id));
    return nullptr;
  }
  return reinterpret_cast<fsrc_channel*>(newObject(new ChannelState{id}));
}

uint32_t fsrc_channel_get_id(fsrc_channel* channel) {
  ChannelState* state = stateOf<ChannelState>(channel);
  return state ? state->id : 0;
}

fsrc_map* fsrc_channel_get_info(fsrc_channel* channel, GError** error) {
  const std::optional<json> device = readDevice();
  ChannelState* state = stateOf<ChannelState>(channel);
  // A null channel handle, an unreadable setup and a channel that has since left the setup all end
  // in the same "not found" error.
  std::optional<json> found = device && state ? findChannel(*device, state->id) : std::nullopt;
  if (!found || !found->contains("type")) {
    setError(error, FSRC_ERROR_NOT_FOUND, "no information on the capture channel");
    return nullptr;
  }
  fsrc_map* map = fsrc_map_new();
  fsrc_map_set_string(map, "type", found->value("type", "").c_str());
  return map;
}

gboolean fsrc_channel_get_resolutions(fsrc_channel* channel, fsrc_map*, GList** resolutions, GError** error) {
  const std::optional<json> device = readDevice();
  ChannelState* state = stateOf<ChannelState>(channel);
  std::optional<json> found = device && state ? findChannel(*device, state->id) : std::nullopt;
  if (!found) {
    setError(error, FSRC_ERROR_NOT_FOUND, "no such capture channel");
    return FALSE;
  }
  GList* list = nullptr;
  for (const json& r : found->value("resolutions", json::array())) {
    // Plain GLib memory and not a GObject, hence released with g_free.
    auto* resolution = g_new(fsrc_resolution, 1);
    resolution->width = r.at(0).get<uint32_t>();
    resolution->height = r.at(1).get<uint32_t>();
    list = g_list_append(list, resolution);
  }
  *resolutions = list;
  return TRUE;
}

gboolean fsrc_stream_get_all(GList** streams, GError** error) {
  const std::optional<json> device = readDevice();
  if (!device) {
    setError(error, FSRC_ERROR_FAILED, "frame capture service unavailable");
    return FALSE;
  }
  // Streams of other programs: their settings only.
  GList* list = nullptr;
  for (const json& s : device->value("streams", json::array())) {
    // These streams carry a map of settings instead of a StreamState and lack the "fsrc-own" mark,
    // so fsrc_stream_get_id and fsrc_stream_get_settings can read them as maps.
    auto* state = new MapState;
    (*state)["identity"] = Value{Value::string, s.value("identity", ""), 0, false};
    // Left out when the setup names no channel, so a reader gets its own default instead of a
    // made-up channel 0.
    if (s.contains("channel")) (*state)["channel"] = Value{Value::uint32, "", s["channel"].get<uint32_t>(), false};
    (*state)["id"] = Value{Value::uint32, "", s.value("id", 0u), false};
    list = g_list_append(list, newObject(state));
  }
  *streams = list;
  return TRUE;
}

uint32_t fsrc_stream_get_id(fsrc_stream* stream) {
  GObject* object = reinterpret_cast<GObject*>(stream);
  if (object == nullptr) return 0;
  // The mark must be tested before the state is fetched, because stateOf can't tell a StreamState
  // from a map.
  if (g_object_get_data(object, "fsrc-own") != nullptr) return stateOf<StreamState>(stream)->id;
  return fsrc_map_get_uint32(reinterpret_cast<fsrc_map*>(stream), "id", 0);
}

fsrc_map* fsrc_stream_get_settings(fsrc_stream* stream, GError** error) {
  GObject* object = reinterpret_cast<GObject*>(stream);
  // Streams opened here keep no settings map, so they are refused before the cast below.
  if (object == nullptr || g_object_get_data(object, "fsrc-own") != nullptr) {
    setError(error, FSRC_ERROR_INVALID, "no settings for this stream");
    return nullptr;
  }
  // The caller gets a copy; changing it doesn't affect the listed stream, and it may outlive that
  // stream.
  fsrc_map* map = fsrc_map_new();
  *stateOf<MapState>(map) = *stateOf<MapState>(reinterpret_cast<fsrc_map*>(stream));
  return map;
}

fsrc_stream* fsrc_stream_new(fsrc_map* settings, GError** error) {
  MapState* s = stateOf<MapState>(settings);
  const std::optional<json> device = readDevice();
  if (s == nullptr || !device) {
    setError(error, FSRC_ERROR_FAILED, "frame capture service unavailable");
    return nullptr;
  }
  std::map<std::string, std::string> recorded;
  for (const auto& [key, value] : *s) {
    recorded[key] = value.type == Value::string   ? value.text
                    : value.type == Value::uint32 ? std::to_string(value.number)
                                                  : (value.flag ? "true" : "false");
  }
  const uint32_t channel = fsrc_map_get_uint32(settings, "channel", UINT32_MAX);
  const std::optional<json> input = findChannel(*device, channel);
  {
    std::lock_guard<std::mutex> lock(global().mutex);
    // Recorded before the checks that follow, so tests also see the settings of attempts that fail
    // below.
    global().created.push_back(recorded);
    // Comes ahead of the validation, so a request with wrong settings uses up one of the ordered
    // failures as well.
    if (global().failCreations > 0) {
      --global().failCreations;
      setError(error, FSRC_ERROR_FAILED, "capture pipeline busy");
      return nullptr;
    }
  }
  if (!input || input->value("type", "") != "input") {
    setError(error, FSRC_ERROR_NOT_FOUND, "no capture input " + std::to_string(channel));
    return nullptr;
  }
  // The defaults match neither condition, so a missing format or subformat is refused like a wrong
  // one.
  if (fsrc_map_get_uint32(settings, "format", 0) != 3 ||
      std::string(fsrc_map_get_string(settings, "subformat", "")) != "NV12") {
    setError(error, FSRC_ERROR_INVALID, "unsupported format");
    return nullptr;
  }
  const uint32_t sync = fsrc_map_get_uint32(settings, "sync.stream_id", UINT32_MAX);
  if (sync != UINT32_MAX) {
    bool known = false;
    // Only streams listed in the device's setup qualify; the id of a stream opened through this
    // library isn't looked up.
    for (const json& other : device->value("streams", json::array())) known = known || other.value("id", 0u) == sync;
    if (!known) {
      setError(error, FSRC_ERROR_NOT_FOUND, "no stream " + std::to_string(sync) + " to synchronise with");
      return nullptr;
    }
  }
  auto* state = new StreamState;
  state->captureChannel = channel;
  state->sceneChannel = input->value("scene_channel", 0);
  state->width = fsrc_map_get_uint32(settings, "width", 0);
  state->height = fsrc_map_get_uint32(settings, "height", 0);
  // Non-blocking is essential: updateReadiness reads the counter under the global lock even when
  // it is zero, and a blocking read would hang there with the lock held.
  state->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(global().mutex);
    // Numbering, counting and registering happen in one locked step; the destructor undoes the
    // count and the registration.
    state->id = global().nextStreamId++;
    ++global().streams;
    global().open.insert(state);
  }
  GObject* object = newObject(state);
  // Marks the object as carrying a StreamState, which tells it apart from the streams of
  // fsrc_stream_get_all.
  g_object_set_data(object, "fsrc-own", GINT_TO_POINTER(1));
  return reinterpret_cast<fsrc_stream*>(object);
}

fsrc_map* fsrc_stream_get_info(fsrc_stream* stream, GError** error) {
  StreamState* state = stateOf<StreamState>(stream);
  if (state == nullptr) {
    setError(error, FSRC_ERROR_INVALID, "not a stream");
    return nullptr;
  }
  fsrc_map* map = fsrc_map_new();
  fsrc_map_set_uint32(map, "width", state->width);
  fsrc_map_set_uint32(map, "height", state->height);
  return map;
}

gboolean fsrc_stream_start(fsrc_stream* stream, GError** error) {
  StreamState* state = stateOf<StreamState>(stream);
  if (state == nullptr) {
    setError(error, FSRC_ERROR_INVALID, "not a stream");
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(global().mutex);
    // Set before the replay exists, as queueFrame drops what arrives for a stream not yet started
    // and the first frames could be lost.
    state->started = true;
  }
  std::optional<sim::Scene> scene = sim::loadDeviceScene();
  // Without a scene or a scene channel the start still succeeds, and deliverFrameForTest can feed
  // the stream.
  if (scene && state->sceneChannel > 0) {
    state->worker = std::make_unique<sim::Worker>();
    state->replay = std::make_unique<sim::Replay>(
        *state->worker, scene->select(sim::Kind::detector, state->sceneChannel), scene->duration, sim::Pace::live,
        [state](const sim::Entry& entry, std::uint64_t captureTimeNs) {
          // Nanoseconds become microseconds: 1500000000 turns into 1500000. Drawing happens before
          // the lock is taken, so other streams and readers don't wait for it.
          auto frame = state->makeFrame(static_cast<int64_t>(captureTimeNs / 1000), objectsOf(entry.body));
          std::lock_guard<std::mutex> lock(global().mutex);
          state->queueFrame(std::move(frame));
        });
  }
  return TRUE;
}

gboolean fsrc_stream_stop(fsrc_stream* stream, GError** error) {
  StreamState* state = stateOf<StreamState>(stream);
  if (state == nullptr) {
    setError(error, FSRC_ERROR_INVALID, "not a stream");
    return FALSE;
  }
  // Done before locking, since the delivery being joined may be waiting for this mutex. Once it
  // returns, the replay can't refill the queue cleared below.
  state->stopPlaying();
  std::lock_guard<std::mutex> lock(global().mutex);
  state->started = false;
  state->frames.clear();
  return TRUE;
}

int fsrc_stream_get_fd(fsrc_stream* stream, GError** error) {
  StreamState* state = stateOf<StreamState>(stream);
  if (state == nullptr || state->fd < 0) {
    setError(error, FSRC_ERROR_INVALID, "stream has no descriptor");
    return -1;
  }
  // The descriptor stays the stream's and is closed with it; the caller polls it but must not read
  // or close it.
  return state->fd;
}

gboolean fsrc_stream_get_buffer(fsrc_stream* stream, fsrc_buffer** buffer, GError** error) {
  StreamState* state = stateOf<StreamState>(stream);
  if (state == nullptr) {
    setError(error, FSRC_ERROR_INVALID, "not a stream");
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(global().mutex);
  // Checked first, so a restart is reported even when frames are waiting or held. It is reported
  // once; the queued frames stay for later requests.
  if (state->restartPending) {
    state->restartPending = false;
    state->updateReadiness();
    setError(error, FSRC_ERROR_RESTARTED, "capture pipeline restarted");
    return FALSE;
  }
  if (!state->started || global().hold || state->frames.empty()) {
    setError(error, FSRC_ERROR_NO_FRAME, "no frame available");
    return FALSE;
  }
  *buffer = reinterpret_cast<fsrc_buffer*>(state->frames.front().release());
  // The queue slot is empty after the release above, so popping it frees nothing: the caller now
  // owns the frame, and stopping the stream doesn't touch it.
  state->frames.pop_front();
  ++global().outstanding;
  state->updateReadiness();
  return TRUE;
}

gboolean fsrc_stream_buffer_unref(fsrc_stream* stream, fsrc_buffer* buffer, GError** error) {
  if (stateOf<StreamState>(stream) == nullptr || buffer == nullptr) {
    setError(error, FSRC_ERROR_INVALID, "not a buffer of a stream");
    return FALSE;
  }
  // The stream serves only as a validity check; the buffer holds no link to it. Pixel and frame
  // pointers taken from the buffer end here.
  delete reinterpret_cast<BufferState*>(buffer);
  std::lock_guard<std::mutex> lock(global().mutex);
  --global().outstanding;
  return TRUE;
}

uint8_t* fsrc_buffer_get_data(fsrc_buffer* buffer) {
  return buffer ? reinterpret_cast<BufferState*>(buffer)->pixels.data() : nullptr;
}

// The same object under another type, so the frame needs no release of its own and lives as long
// as the buffer.
fsrc_frame* fsrc_buffer_get_frame(fsrc_buffer* buffer) { return reinterpret_cast<fsrc_frame*>(buffer); }

int64_t fsrc_frame_get_timestamp(fsrc_frame* frame) {
  return frame ? reinterpret_cast<BufferState*>(frame)->timestampUs : 0;
}

}  // extern "C"

namespace fsrc {

void resetForTest() {
  std::lock_guard<std::mutex> lock(global().mutex);
  global().failCreations = 0;
  global().hold = false;
  global().created.clear();
  // Frames that waited under a hold become available now, so each descriptor has to be brought up
  // to date.
  for (StreamState* s : global().open) s->updateReadiness();
}

void failStreamCreationForTest(int n) {
  std::lock_guard<std::mutex> lock(global().mutex);
  // Replaces the remaining number instead of adding to it; 0 ends the failures.
  global().failCreations = n;
}

void raiseExpectedErrorForTest(std::uint32_t captureChannel) {
  std::lock_guard<std::mutex> lock(global().mutex);
  for (StreamState* s : global().open) {
    if (s->captureChannel != captureChannel || !s->started) continue;
    s->restartPending = true;
    s->updateReadiness();
  }
}

void holdFramesForTest(bool hold) {
  std::lock_guard<std::mutex> lock(global().mutex);
  // Streams go on queueing while held, up to the usual limit, so a long hold loses the oldest
  // frames. Lifting it makes streams with waiting frames readable at once.
  global().hold = hold;
  for (StreamState* s : global().open) s->updateReadiness();
}

void deliverFrameForTest(std::uint32_t captureChannel, std::int64_t timestampUs, const std::vector<FrameObject>& objects) {
  std::lock_guard<std::mutex> lock(global().mutex);
  for (StreamState* s : global().open) {
    // Each matching stream gets a picture of its own, drawn in its own size, because a buffer has
    // a single owner.
    if (s->captureChannel == captureChannel && s->started) s->queueFrame(s->makeFrame(timestampUs, objects));
  }
}

int buffersOutstandingForTest() {
  std::lock_guard<std::mutex> lock(global().mutex);
  return global().outstanding;
}

int streamsForTest() {
  std::lock_guard<std::mutex> lock(global().mutex);
  return global().streams;
}

std::vector<std::map<std::string, std::string>> createdStreamsForTest() {
  std::lock_guard<std::mutex> lock(global().mutex);
  return global().created;
}

std::uint8_t greyLevelOf(int objectId) {
  // Gives 48 to 239, so a box never blends into the background of 16. Id 7 gives 259 % 192 = 67
  // and thus 115. As 37 and 192 share no factor, 192 consecutive ids get different levels; id 199
  // is 115 again. The unsigned cast keeps negative ids in range.
  return static_cast<std::uint8_t>(48 + (static_cast<unsigned>(objectId) * 37u) % 192u);
}

}  // namespace fsrc
