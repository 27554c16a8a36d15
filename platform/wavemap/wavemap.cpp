/*
 * Queues camera texts and errors for each context and delivers them through callbacks on the
 * thread that calls radartransform_run. Connect itself, the scene replay on the shared worker and
 * the test hooks all go through Context::push, which queues the work and raises the context's
 * eventfd; run lowers it and drains the queue. One State holds the context list, the failure
 * switches, the pace and the worker. Callbacks should be set before the first run, since work
 * without a callback is dropped.
 */
#include "platform/wavemap/wavemap.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/DevicePath.h"
#include "platform/wavemap/wavemap_control.h"
#include "sim/scene/Player.h"
#include "sim/scene/Scene.h"

namespace {

using nlohmann::json;

struct Work {
  bool isError = false;
  std::string text;  // camera parameters, or the error's message
  int code = 0;
};

// Shared by the caller's handle and the list in State. The worker's job and the replay's callback
// keep only weak pointers, so a pending event does not keep a freed context alive.
struct Context {
  int fd = -1;
  bool connected = false;  // guarded by mutex, as are the fields below
  std::deque<Work> queue;
  radartransform_camera_changed_callback onCamera = nullptr;
  void* cameraUserData = nullptr;
  radartransform_error_callback onError = nullptr;
  void* errorUserData = nullptr;
  std::unique_ptr<sim::Replay> replay;
  std::mutex mutex;

  // Drops the work unless connected. The test and the queueing share one lock, so nothing can slip
  // in after a disconnect has cleared the queue.
  void push(Work work) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!connected) return;
      queue.push_back(std::move(work));
    }
    // Adds 1 to the eventfd's counter, after the work is queued, so that a woken caller finds it.
    // The counter is non-blocking and refuses a write only when nearly full, and then it is
    // readable already.
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
};

struct State {
  std::mutex mutex;  // guards everything below but the worker's own state
  std::vector<std::shared_ptr<Context>> contexts;
  bool failCreate = false;
  bool failConnect = false;
  sim::Pace pace = sim::Pace::live;
  // Declared last and so destroyed first, while the contexts and the mutex still exist.
  sim::Worker worker;
};

State& state() {
  static State s;
  return s;
}

// Accepts a null error. A long message is cut to fit with its terminator, and the "%s" keeps
// percent signs in it from being read as formats.
void setError(RadarTransformError* error, int code, const char* message) {
  if (error == nullptr) return;
  error->code = code;
  std::snprintf(error->message, sizeof error->message, "%s", message);
}

// Returns the camera object as compact JSON, or "" when there is no device root, file, valid
// object or "camera" key; connect then queues nothing at first.
std::string cameraOfDevice() {
  if (!ovk::hasDeviceRoot()) return {};
  std::ifstream in(ovk::devicePath("/sim/radar.json"));
  if (!in) return {};
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
  json radar = json::parse(in, nullptr, false);
  if (radar.is_discarded() || !radar.is_object() || !radar.contains("camera")) return {};
  return radar["camera"].dump();
}

// A copy of the whole list, unconnected contexts included; push does the filtering. Copying lets
// the callers push without holding the state's mutex.
std::vector<std::shared_ptr<Context>> connected() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.contexts;
}

}  // namespace

struct RadarTransform {
  std::shared_ptr<Context> context;
};

extern "C" {

bool radartransform_create(RadarTransform** context, RadarTransformError* error) {
  if (context == nullptr) return false;
  *context = nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.failCreate) {
    setError(error, 1, "radar transform service unavailable");
    return false;
  }
  auto inner = std::make_shared<Context>();
  // Non-blocking, so that radartransform_run returns at once when nothing was signalled.
  inner->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inner->fd < 0) {
    setError(error, 2, "eventfd failed");
    return false;
  }
  s.contexts.push_back(inner);
  *context = new RadarTransform{inner};
  return true;
}

void radartransform_free(RadarTransform* context) {
  if (context == nullptr) return;
  std::shared_ptr<Context> inner = context->context;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.contexts.erase(std::remove(s.contexts.begin(), s.contexts.end(), inner), s.contexts.end());
  }
  // Moved out under the lock but destroyed after it is released, because the replay's callback
  // takes the same mutex in push.
  std::unique_ptr<sim::Replay> replay;
  {
    std::lock_guard<std::mutex> lock(inner->mutex);
    inner->connected = false;
    replay = std::move(inner->replay);
  }
  // The replay goes before the descriptor, as its events write to that descriptor.
  replay.reset();
  ::close(inner->fd);
  delete context;
}

// Returns once the first camera text is queued; the scene's events follow from the worker. The
// pace is copied here, so a later change affects later connects only.
bool radartransform_connect(RadarTransform* context, RadarTransformError* error) {
  if (context == nullptr) return false;
  bool fail = false;
  sim::Pace pace = sim::Pace::live;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    fail = state().failConnect;
    pace = state().pace;
  }
  if (fail) {
    setError(error, 3, "could not connect to the radar transform service");
    return false;
  }
  std::shared_ptr<Context> inner = context->context;
  {
    // Must come before the push below, which would otherwise drop the camera text.
    std::lock_guard<std::mutex> lock(inner->mutex);
    inner->connected = true;
  }
  const std::string camera = cameraOfDevice();
  if (!camera.empty()) inner->push({false, camera, 0});
  // The scene's events are read on the library's thread, once, as the
  // service's: the connect does not wait for them. The scene is met here,
  // as the library's unload waits for that thread.
  if (!sim::meetDeviceScene()) return true;
  std::weak_ptr<Context> weak = inner;
  state().worker.post([weak, pace] {
    std::shared_ptr<const sim::Scene> scene = sim::deviceScene([] { return state().worker.stopping(); });
    std::shared_ptr<Context> target = weak.lock();
    // Gives up when there is no scene or the context was freed while it was being read.
    if (!scene || !target) return;
    auto replay = std::make_unique<sim::Replay>(
        state().worker, scene,
        sim::mergeEntries(scene->findEvents("radar_camera", 0), scene->findEvents("radar_error", 0)), pace,
        [weak](const sim::Entry& entry, std::uint64_t) {
          auto live = weak.lock();
          if (!live) return;
          // The merged list holds two kinds of event, so what is not radar_camera is an error.
          // Missing fields fall back to {}, "" and 0.
          if (entry.event == "radar_camera") {
            live->push({false, entry.body.value("camera", json::object()).dump(), 0});
          } else {
            live->push({true, entry.body.value("message", std::string()), entry.body.value("code", 0)});
          }
        });
    // Declared after replay and so released before it: what the swap leaves in the local, such as
    // the replay of an earlier connect, is destroyed without the lock held.
    std::lock_guard<std::mutex> lock(target->mutex);
    // Disconnected while the scene was read: the replay goes unplayed.
    if (target->connected) std::swap(target->replay, replay);
  });
  return true;
}

// Drops undelivered work but keeps the descriptor and the callbacks, so the context can connect
// again. The descriptor may stay readable; the next run then finds an empty queue and returns
// true.
bool radartransform_disconnect(RadarTransform* context, RadarTransformError* /*error*/) {
  if (context == nullptr) return false;
  std::unique_ptr<sim::Replay> replay;
  {
    std::lock_guard<std::mutex> lock(context->context->mutex);
    context->context->connected = false;
    context->context->queue.clear();
    replay = std::move(context->context->replay);
  }
  return true;
}

int radartransform_get_fd(RadarTransform* context) { return context == nullptr ? -1 : context->context->fd; }

bool radartransform_run(RadarTransform* context, RadarTransformError* error) {
  if (context == nullptr) {
    setError(error, 4, "no context");
    return false;
  }
  Context& inner = *context->context;
  // One read sets the counter back to zero, however many pushes raised it. It has to precede the
  // draining: work queued meanwhile raises the descriptor again, while a read afterwards could
  // swallow that signal.
  std::uint64_t count = 0;
  ssize_t ignored = ::read(inner.fd, &count, sizeof count);
  (void)ignored;
  for (;;) {
    Work work;
    radartransform_camera_changed_callback onCamera = nullptr;
    radartransform_error_callback onError = nullptr;
    void* cameraUserData = nullptr;
    void* errorUserData = nullptr;
    {
      // Work and callbacks are copied under the lock and the callback runs after it is released,
      // so a callback may itself set callbacks or disconnect without a deadlock.
      std::lock_guard<std::mutex> lock(inner.mutex);
      if (inner.queue.empty()) return true;
      work = std::move(inner.queue.front());
      inner.queue.pop_front();
      onCamera = inner.onCamera;
      cameraUserData = inner.cameraUserData;
      onError = inner.onError;
      errorUserData = inner.errorUserData;
    }
    if (work.isError && onError != nullptr) {
      RadarTransformError asyncError{};
      setError(&asyncError, work.code, work.text.c_str());
      onError(&asyncError, errorUserData);
    } else if (!work.isError && onCamera != nullptr) {
      onCamera(work.text.data(), work.text.size(), cameraUserData);
    }
  }
}

// Callback and user data change under one lock, so run never pairs a new callback with old data. A
// null callback makes run discard camera work.
void radartransform_set_camera_changed_callback(RadarTransform* context,
                                                radartransform_camera_changed_callback callback, void* user_data) {
  if (context == nullptr) return;
  std::lock_guard<std::mutex> lock(context->context->mutex);
  context->context->onCamera = callback;
  context->context->cameraUserData = user_data;
}

void radartransform_set_error_callback(RadarTransform* context, radartransform_error_callback callback,
                                       void* user_data) {
  if (context == nullptr) return;
  std::lock_guard<std::mutex> lock(context->context->mutex);
  context->context->onError = callback;
  context->context->errorUserData = user_data;
}

}  // extern "C"

namespace wavemap {

// Resets the switches and the pace only; existing contexts stay as they are.
void resetForTest() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failCreate = false;
  state().failConnect = false;
  state().pace = sim::Pace::live;
}

void failCreateForTest(bool fail) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failCreate = fail;
}

void failConnectForTest(bool fail) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failConnect = fail;
}

void setScenePaceForTest(sim::Pace pace) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().pace = pace;
}

void cameraChangedForTest(const std::string& text) {
  for (const auto& context : connected()) context->push({false, text, 0});
}

void errorForTest(int code, const std::string& message) {
  for (const auto& context : connected()) context->push({true, message, code});
}

int contextsForTest() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return static_cast<int>(state().contexts.size());
}

}  // namespace wavemap
