// Events that other processes drop into DEVICE_ROOT/sim/devbus-inbox/.
#include "platform/devbus/devbus_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "ovk/sys/DevicePath.h"

namespace devbus::internal {
namespace {

std::optional<EventValueType> typeNamed(const char* name) {
  for (EventValueType type :
       {EVENT_VALUE_TYPE_INT, EVENT_VALUE_TYPE_BOOL, EVENT_VALUE_TYPE_DOUBLE, EVENT_VALUE_TYPE_STRING}) {
    if (name != nullptr && std::string(name) == typeName(type)) return type;
  }
  return std::nullopt;
}

// The values of one inbox file: {"values": [{"namespace", "key", "type",
// "value", "tags"}...]}, with the value as a JSON number, boolean or text.
std::optional<std::vector<KeyRecord>> readInboxFile(const std::filesystem::path& path) {
  json_t* root = json_load_file(path.c_str(), 0, nullptr);
  json_t* values = json_object_get(root, "values");
  if (!json_is_array(values)) {
    json_decref(root);
    return std::nullopt;
  }
  std::vector<KeyRecord> records;
  size_t index;
  json_t* item;
  json_array_foreach(values, index, item) {
    KeyRecord record;
    const char* nameSpace = json_string_value(json_object_get(item, "namespace"));
    const char* key = json_string_value(json_object_get(item, "key"));
    std::optional<EventValueType> type = typeNamed(json_string_value(json_object_get(item, "type")));
    if (key == nullptr || !type) {
      json_decref(root);
      return std::nullopt;
    }
    record.nameSpace = nameSpace != nullptr ? nameSpace : "";
    record.key = key;
    record.type = *type;
    json_t* value = json_object_get(item, "value");
    record.hasValue = value != nullptr;
    if (json_is_string(value)) record.value = json_string_value(value);
    if (json_is_boolean(value)) record.value = json_is_true(value) ? "1" : "0";
    if (json_is_integer(value)) record.value = std::to_string(json_integer_value(value));
    if (json_is_real(value)) record.value = std::to_string(json_real_value(value));
    size_t tagIndex;
    json_t* tag;
    json_array_foreach(json_object_get(item, "tags"), tagIndex, tag) {
      if (json_is_string(tag)) record.tags.push_back(json_string_value(tag));
    }
    records.push_back(record);
  }
  json_decref(root);
  return records;
}

// Events that another process (the scene script, an end-to-end test) wants
// delivered: JSON files renamed into DEVICE_ROOT/sim/devbus-inbox/ with a
// name ending in ".json". Each is delivered once and removed; one that
// cannot be read is renamed to end in ".rejected".
class Inbox {
 public:
  ~Inbox() { stop(); }

  // Watches the inbox of the current DEVICE_ROOT, if there is one.
  void startOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || !ovk::hasDeviceRoot()) return;
    directory_ = ovk::devicePath("/sim/devbus-inbox");
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch_ < 0 || wake_ < 0 ||
        inotify_add_watch(watch_, directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      closeFds();
      return;
    }
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    closeFds();
  }

 private:
  void run() {
    deliverWaiting();
    while (true) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char buffer[4096];
      while (read(watch_, buffer, sizeof buffer) > 0) {
      }
      deliverWaiting();
    }
  }

  void deliverWaiting() {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::optional<std::vector<KeyRecord>> values = readInboxFile(file);
      if (values) {
        deliverForTest(*values);
        std::filesystem::remove(file, error);
      } else {
        std::filesystem::rename(file, std::filesystem::path(file).replace_extension(".rejected"), error);
      }
    }
  }

  void closeFds() {
    if (watch_ >= 0) close(watch_);
    if (wake_ >= 0) close(wake_);
    watch_ = wake_ = -1;
  }

  std::mutex mutex_;  // guards starting and stopping
  std::thread thread_;
  std::filesystem::path directory_;
  int watch_ = -1;
  int wake_ = -1;
};

Inbox& inbox() {
  // The service is built first, so it outlives the inbox thread that uses it.
  service();
  static Inbox instance;
  return instance;
}

}  // namespace

void startInbox() { inbox().startOnce(); }

void stopInbox() { inbox().stop(); }

}  // namespace devbus::internal
