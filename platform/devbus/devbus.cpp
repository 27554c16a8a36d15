#include "platform/devbus/devbus.h"

#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/DevicePath.h"
#include "platform/devbus/devbus_control.h"
#include "platform/devbus/devbus_internal.h"

namespace {

struct Entry {
  std::string key;
  std::string nameSpace;
  EventValueType type = EVENT_VALUE_TYPE_STRING;
  bool hasValue = false;
  gint32 intValue = 0;  // INT and BOOL
  gdouble doubleValue = 0;
  std::string text;
  std::vector<std::string> tags;
  std::string keyNiceName;
  std::string valueNiceName;
  bool isState = false;
  EventStateCallback stateCallback = nullptr;
  gpointer stateUserData = nullptr;
};

bool validType(int type) {
  return type >= EVENT_VALUE_TYPE_INT && type <= EVENT_VALUE_TYPE_STRING;
}

bool assign(Entry& entry, gconstpointer value) {
  if (value == nullptr) return false;
  switch (entry.type) {
    case EVENT_VALUE_TYPE_INT:
      entry.intValue = *static_cast<const gint32*>(value);
      break;
    case EVENT_VALUE_TYPE_BOOL:
      entry.intValue = *static_cast<const gint32*>(value) != 0;
      break;
    case EVENT_VALUE_TYPE_DOUBLE:
      entry.doubleValue = *static_cast<const gdouble*>(value);
      break;
    case EVENT_VALUE_TYPE_STRING:
      entry.text = static_cast<const gchar*>(value);
      break;
  }
  entry.hasValue = true;
  return true;
}

std::string textForm(const Entry& entry) {
  switch (entry.type) {
    case EVENT_VALUE_TYPE_INT:
      return std::to_string(entry.intValue);
    case EVENT_VALUE_TYPE_BOOL:
      return entry.intValue ? "1" : "0";
    case EVENT_VALUE_TYPE_DOUBLE: {
      gchar* text = g_strdup_printf("%lf", entry.doubleValue);
      std::string copy(text);
      g_free(text);
      return copy;
    }
    case EVENT_VALUE_TYPE_STRING:
      return entry.text;
  }
  return {};
}

Entry* findEntry(std::vector<Entry>& entries, const gchar* key) {
  if (key == nullptr) return nullptr;
  for (Entry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

devbus::KeyRecord recordOf(const Entry& entry) {
  devbus::KeyRecord record;
  record.nameSpace = entry.nameSpace;
  record.key = entry.key;
  record.type = entry.type;
  record.hasValue = entry.hasValue;
  if (entry.hasValue) record.value = textForm(entry);
  record.tags = entry.tags;
  record.keyNiceName = entry.keyNiceName;
  record.valueNiceName = entry.valueNiceName;
  record.isState = entry.isState;
  return record;
}

Entry entryOf(const devbus::KeyRecord& record) {
  Entry entry;
  entry.nameSpace = record.nameSpace;
  entry.key = record.key;
  entry.type = record.type;
  entry.tags = record.tags;
  entry.hasValue = record.hasValue;
  if (!record.hasValue) return entry;
  switch (record.type) {
    case EVENT_VALUE_TYPE_INT:
      entry.intValue = static_cast<gint32>(g_ascii_strtoll(record.value.c_str(), nullptr, 10));
      break;
    case EVENT_VALUE_TYPE_BOOL:
      entry.intValue = record.value == "1" || record.value == "true";
      break;
    case EVENT_VALUE_TYPE_DOUBLE:
      entry.doubleValue = g_ascii_strtod(record.value.c_str(), nullptr);
      break;
    case EVENT_VALUE_TYPE_STRING:
      entry.text = record.value;
      break;
  }
  return entry;
}

const char* typeName(EventValueType type) {
  switch (type) {
    case EVENT_VALUE_TYPE_INT:
      return "int";
    case EVENT_VALUE_TYPE_BOOL:
      return "bool";
    case EVENT_VALUE_TYPE_DOUBLE:
      return "double";
    case EVENT_VALUE_TYPE_STRING:
      return "string";
  }
  return "?";
}

json_t* jsonValue(const Entry& entry) {
  switch (entry.type) {
    case EVENT_VALUE_TYPE_INT:
      return json_integer(entry.intValue);
    case EVENT_VALUE_TYPE_BOOL:
      return json_boolean(entry.intValue);
    case EVENT_VALUE_TYPE_DOUBLE:
      return json_real(entry.doubleValue);
    case EVENT_VALUE_TYPE_STRING:
      return json_string(entry.text.c_str());
  }
  return json_null();
}

json_t* jsonKeys(const std::vector<Entry>& entries, bool declaration) {
  json_t* keys = json_array();
  for (const Entry& entry : entries) {
    json_t* key = json_object();
    json_object_set_new(key, "namespace", json_string(entry.nameSpace.c_str()));
    json_object_set_new(key, "key", json_string(entry.key.c_str()));
    json_object_set_new(key, "type", json_string(typeName(entry.type)));
    if (entry.hasValue) json_object_set_new(key, "value", jsonValue(entry));
    if (declaration) {
      json_t* tags = json_array();
      for (const std::string& tag : entry.tags) json_array_append_new(tags, json_string(tag.c_str()));
      json_object_set_new(key, "tags", tags);
      if (!entry.keyNiceName.empty())
        json_object_set_new(key, "keyNiceName", json_string(entry.keyNiceName.c_str()));
      if (!entry.valueNiceName.empty())
        json_object_set_new(key, "valueNiceName", json_string(entry.valueNiceName.c_str()));
      if (entry.isState) json_object_set_new(key, "state", json_true());
    }
    json_array_append_new(keys, key);
  }
  return keys;
}

// One line of DEVICE_ROOT/sim/events.jsonl; nothing without DEVICE_ROOT.
void appendRecordLine(json_t* record) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root != nullptr && *root != '\0') {
    const std::filesystem::path path = ovk::devicePath("/sim/events.jsonl");
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // Several processes append here: one write of the whole line on an
    // O_APPEND descriptor keeps their lines whole.
    if (char* line = json_dumps(record, JSON_COMPACT | JSON_REAL_PRECISION(17))) {
      const std::string text = std::string(line) + '\n';
      free(line);
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) {
        const ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        close(fd);
      }
    }
  }
  json_decref(record);
}

}  // namespace

struct _EventProducer {
  std::string name;
  std::uint64_t serial = 0;
};

struct _EventConsumer {
  std::string name;
  std::uint64_t serial = 0;
};

struct _EventDeclaration {
  std::vector<Entry> keys;
};

struct _SubscribeExpression {
  std::vector<Entry> terms;
};

struct _DevbusEvent {
  guint declarationId = 0;
  std::vector<Entry> entries;
  GDateTime* timestamp = nullptr;
  ~_DevbusEvent() {
    if (timestamp != nullptr) g_date_time_unref(timestamp);
  }
};

namespace {

struct Declared {
  std::uint64_t producer = 0;
  std::string producerName;
  std::string templateName;
  std::vector<Entry> keys;
};

struct Subscribed {
  std::uint64_t consumer = 0;
  std::vector<Entry> terms;  // hasValue: the value's text form must match
  EventSubscriptionCallback callback = nullptr;
  gpointer userData = nullptr;
};

bool matches(const std::vector<Entry>& terms, const std::vector<Entry>& values) {
  for (const Entry& term : terms) {
    auto found = std::find_if(values.begin(), values.end(), [&](const Entry& value) {
      return value.key == term.key && value.nameSpace == term.nameSpace && value.hasValue;
    });
    if (found == values.end()) return false;
    if (term.hasValue && textForm(*found) != term.text) return false;
  }
  return true;
}

// The service: one thread that runs confirmations, state requests and
// deliveries in the order they were queued.
class Service {
 public:
  ~Service() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Everything below is guarded by mutex_.
  std::mutex mutex_;
  std::map<guint, Declared> declarations;
  std::map<guint, Subscribed> subscriptions;
  std::vector<guint> undeclarations;
  std::vector<devbus::DeclarationRecord> declarationRecords;
  std::vector<devbus::SentRecord> sentRecords;
  std::vector<std::string> producersCreated;
  std::vector<std::string> consumersCreated;
  std::map<std::string, std::vector<std::pair<std::string, EventValueType>>> templates;
  // Confirmations queued or held per producer or consumer, not yet started.
  std::map<std::uint64_t, int> unstartedConfirmations;
  int overtaken = 0;
  std::deque<std::function<void()>> held;
  devbus::Confirmation confirmation = devbus::Confirmation::prompt;
  bool refuseDeclarations = false;
  bool refuseSubscriptions = false;
  bool refuseSends = false;
  bool refuseStateKeys = false;
  std::string refusedTag;
  guint nextDeclarationId = 1;
  guint nextSubscriptionId = 1;
  std::uint64_t nextSerial = 1;

  // Caller holds mutex_.
  void post(std::function<void()> job) {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

  // Caller holds mutex_: queues, holds or drops a confirmation of the
  // producer or consumer `owner`, as the confirmation hook says.
  void confirm(std::uint64_t owner, std::function<void(GError*)> deliver) {
    if (unstartedConfirmations[owner] > 0) ++overtaken;
    ++unstartedConfirmations[owner];
    const devbus::Confirmation how = confirmation;
    if (how == devbus::Confirmation::never) return;
    auto job = [this, owner, how, deliver] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = unstartedConfirmations.find(owner);
        if (it != unstartedConfirmations.end() && it->second > 0) --it->second;
      }
      GError* error = nullptr;
      if (how == devbus::Confirmation::withError) {
        error = g_error_new(EVENT_ERROR, EVENT_ERROR_CANCELLED, "Confirmed with an error");
      }
      deliver(error);
    };
    if (how == devbus::Confirmation::held) {
      held.push_back(std::move(job));
    } else {
      post(std::move(job));
    }
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

  // Caller holds mutex_: queues a delivery to every matching subscription.
  void deliver(const std::vector<Entry>& values, GDateTime* timestamp) {
    auto shared = std::make_shared<const std::vector<Entry>>(values);
    GDateTime* time = timestamp != nullptr ? g_date_time_ref(timestamp) : nullptr;
    auto sharedTime = std::shared_ptr<GDateTime>(time, [](GDateTime* t) {
      if (t != nullptr) g_date_time_unref(t);
    });
    for (const auto& [id, subscription] : subscriptions) {
      if (!matches(subscription.terms, values)) continue;
      const guint subscriptionId = id;
      post([this, subscriptionId, shared, sharedTime] {
        EventSubscriptionCallback callback = nullptr;
        gpointer userData = nullptr;
        {
          // A subscription cancelled since the event was sent gets nothing.
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = subscriptions.find(subscriptionId);
          if (it == subscriptions.end()) return;
          callback = it->second.callback;
          userData = it->second.userData;
        }
        auto* event = new DevbusEvent;
        event->entries = *shared;
        if (sharedTime) event->timestamp = g_date_time_ref(sharedTime.get());
        callback(event, userData);
      });
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Service& service() {
  static Service instance;
  return instance;
}

std::optional<EventValueType> typeNamed(const char* name) {
  for (EventValueType type :
       {EVENT_VALUE_TYPE_INT, EVENT_VALUE_TYPE_BOOL, EVENT_VALUE_TYPE_DOUBLE, EVENT_VALUE_TYPE_STRING}) {
    if (name != nullptr && std::string(name) == typeName(type)) return type;
  }
  return std::nullopt;
}

// The values of one inbox file: {"values": [{"namespace", "key", "type",
// "value", "tags"}...]}, with the value as a JSON number, boolean or text.
std::optional<std::vector<devbus::KeyRecord>> readInboxFile(const std::filesystem::path& path) {
  json_t* root = json_load_file(path.c_str(), 0, nullptr);
  json_t* values = json_object_get(root, "values");
  if (!json_is_array(values)) {
    json_decref(root);
    return std::nullopt;
  }
  std::vector<devbus::KeyRecord> records;
  size_t index;
  json_t* item;
  json_array_foreach(values, index, item) {
    devbus::KeyRecord record;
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
    const char* root = std::getenv("DEVICE_ROOT");
    if (thread_.joinable() || root == nullptr || *root == '\0') return;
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
      std::optional<std::vector<devbus::KeyRecord>> values = readInboxFile(file);
      if (values) {
        devbus::deliverForTest(*values);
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

GQuark event_error_quark(void) {
  return g_quark_from_static_string("event-error-quark");
}

EventProducer* event_producer_new(const gchar* name) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto* producer = new EventProducer;
  producer->name = name != nullptr ? name : "";
  producer->serial = s.nextSerial++;
  s.producersCreated.push_back(producer->name);
  return producer;
}

void event_producer_free(EventProducer* producer) {
  if (producer == nullptr) return;
  Service& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    // Its remaining declarations go with it, unconfirmed.
    for (auto it = s.declarations.begin(); it != s.declarations.end();) {
      it = it->second.producer == producer->serial ? s.declarations.erase(it) : std::next(it);
    }
  }
  delete producer;
}

EventDeclaration* event_declaration_new(void) {
  return new EventDeclaration;
}
void event_declaration_free(EventDeclaration* declaration) {
  delete declaration;
}

gboolean event_declaration_add_key(EventDeclaration* declaration, const gchar* key, EventValueType type) {
  if (declaration == nullptr || key == nullptr || !validType(type) || findEntry(declaration->keys, key))
    return FALSE;
  Entry entry;
  entry.key = key;
  entry.type = type;
  declaration->keys.push_back(entry);
  return TRUE;
}

gboolean event_declaration_add_key_value(EventDeclaration* declaration, const gchar* key, gconstpointer value,
                                         EventValueType type) {
  if (declaration == nullptr || key == nullptr || !validType(type) || findEntry(declaration->keys, key))
    return FALSE;
  Entry entry;
  entry.key = key;
  entry.type = type;
  if (!assign(entry, value)) return FALSE;
  declaration->keys.push_back(entry);
  return TRUE;
}

gboolean event_declaration_set_name_space(EventDeclaration* declaration, const gchar* key,
                                          const gchar* name_space) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr || name_space == nullptr) return FALSE;
  entry->nameSpace = name_space;
  return TRUE;
}

gboolean event_declaration_add_key_tag(EventDeclaration* declaration, const gchar* key, const gchar* tag) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr || tag == nullptr) return FALSE;
  {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    if (!s.refusedTag.empty() && s.refusedTag == tag) return FALSE;
  }
  if (std::find(entry->tags.begin(), entry->tags.end(), tag) == entry->tags.end()) entry->tags.push_back(tag);
  return TRUE;
}

gboolean event_declaration_set_nice_names(EventDeclaration* declaration, const gchar* key,
                                          const gchar* key_nice_name, const gchar* value_nice_name) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr) return FALSE;
  entry->keyNiceName = key_nice_name != nullptr ? key_nice_name : "";
  entry->valueNiceName = value_nice_name != nullptr ? value_nice_name : "";
  return TRUE;
}

gboolean event_declaration_set_property(EventDeclaration* declaration, const gchar* key,
                                        EventStateCallback state_callback, gpointer user_data) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr || state_callback == nullptr) return FALSE;
  {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    if (s.refuseStateKeys) return FALSE;
  }
  entry->isState = true;
  entry->stateCallback = state_callback;
  entry->stateUserData = user_data;
  return TRUE;
}

namespace {

guint declare(EventProducer* producer, std::vector<Entry> keys, const std::string& templateName,
              EventDeclarationCompleteCallback callback, gpointer user_data) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  if (s.refuseDeclarations) return 0;
  const guint id = s.nextDeclarationId++;
  Declared declared{producer->serial, producer->name, templateName, std::move(keys)};

  devbus::DeclarationRecord record{id, producer->name, templateName, {}};
  for (const Entry& entry : declared.keys) record.keys.push_back(recordOf(entry));
  s.declarationRecords.push_back(record);
  json_t* line = json_object();
  json_object_set_new(line, "op", json_string("declare"));
  json_object_set_new(line, "id", json_integer(id));
  json_object_set_new(line, "producer", json_string(producer->name.c_str()));
  if (!templateName.empty()) json_object_set_new(line, "template", json_string(templateName.c_str()));
  json_object_set_new(line, "keys", jsonKeys(declared.keys, true));
  appendRecordLine(line);

  s.declarations[id] = std::move(declared);
  if (callback != nullptr) s.post([callback, id, user_data] { callback(id, user_data); });
  return id;
}

}  // namespace

guint event_producer_declare_and_notify(EventProducer* producer, EventDeclaration* declaration,
                                        EventDeclarationCompleteCallback callback, gpointer user_data) {
  if (producer == nullptr || declaration == nullptr || declaration->keys.empty()) return 0;
  return declare(producer, declaration->keys, "", callback, user_data);
}

guint event_producer_register_and_notify_list(EventProducer* producer, const gchar* template_name,
                                              EventDeclarationCompleteCallback callback, gpointer user_data,
                                              GList* values) {
  if (producer == nullptr || template_name == nullptr) return 0;
  std::vector<std::pair<std::string, EventValueType>> expected;
  {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    auto found = s.templates.find(template_name);
    if (found == s.templates.end()) return 0;
    expected = found->second;
  }
  std::vector<Entry> keys;
  for (GList* item = values; item != nullptr; item = item->next) {
    if (item->next == nullptr || item->next->next == nullptr) return 0;
    Entry entry;
    const auto* key = static_cast<const gchar*>(item->data);
    gconstpointer value = item->next->data;
    const int type = GPOINTER_TO_INT(item->next->next->data);
    item = item->next->next;
    if (key == nullptr || !validType(type)) return 0;
    entry.key = key;
    entry.type = static_cast<EventValueType>(type);
    if (!assign(entry, value)) return 0;
    keys.push_back(entry);
  }
  if (keys.size() != expected.size()) return 0;
  for (const auto& [name, type] : expected) {
    auto found = std::find_if(keys.begin(), keys.end(), [&](const Entry& e) { return e.key == name; });
    if (found == keys.end() || found->type != type) return 0;
  }
  return declare(producer, std::move(keys), template_name, callback, user_data);
}

namespace devbus::internal {

guint declareNamed(EventProducer* producer, EventDeclaration* declaration, const char* eventName,
                   EventDeclarationCompleteCallback callback, gpointer user_data) {
  if (producer == nullptr || declaration == nullptr || declaration->keys.empty() || eventName == nullptr) return 0;
  return declare(producer, declaration->keys, eventName, callback, user_data);
}

std::string producerName(const EventProducer* producer) {
  return producer != nullptr ? producer->name : std::string();
}

}  // namespace devbus::internal

gboolean event_producer_undeclare_and_notify(EventProducer* producer, guint declaration_id,
                                             EventUndeclareCompleteCallback callback, gpointer user_data) {
  if (producer == nullptr) return FALSE;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto found = s.declarations.find(declaration_id);
  if (found == s.declarations.end() || found->second.producer != producer->serial) return FALSE;
  // Gone for senders and state requests at once; the confirmation follows.
  s.declarations.erase(found);
  s.undeclarations.push_back(declaration_id);
  json_t* line = json_object();
  json_object_set_new(line, "op", json_string("undeclare"));
  json_object_set_new(line, "id", json_integer(declaration_id));
  json_object_set_new(line, "producer", json_string(producer->name.c_str()));
  appendRecordLine(line);
  s.confirm(producer->serial, [callback, declaration_id, user_data](GError* error) {
    if (callback != nullptr) {
      callback(declaration_id, user_data, error);
    } else if (error != nullptr) {
      g_error_free(error);
    }
  });
  return TRUE;
}

DevbusEvent* event_producer_prepare_event(EventProducer* producer, guint declaration_id) {
  if (producer == nullptr) return nullptr;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto found = s.declarations.find(declaration_id);
  if (found == s.declarations.end() || found->second.producer != producer->serial) return nullptr;
  auto* event = new DevbusEvent;
  event->declarationId = declaration_id;
  for (const Entry& declared : found->second.keys) {
    Entry entry;
    entry.key = declared.key;
    entry.nameSpace = declared.nameSpace;
    entry.type = declared.type;
    entry.tags = declared.tags;
    event->entries.push_back(entry);
  }
  return event;
}

gboolean event_set_value(DevbusEvent* event, const gchar* key, gconstpointer value) {
  Entry* entry = event != nullptr ? findEntry(event->entries, key) : nullptr;
  if (entry == nullptr || entry->hasValue) return FALSE;
  return assign(*entry, value);
}

void event_set_timestamp2(DevbusEvent* event, GDateTime* timestamp) {
  if (event == nullptr) return;
  if (event->timestamp != nullptr) g_date_time_unref(event->timestamp);
  event->timestamp = timestamp != nullptr ? g_date_time_ref(timestamp) : nullptr;
}

gboolean event_producer_send_event(EventProducer* producer, DevbusEvent* event, GError** error) {
  if (producer == nullptr || event == nullptr) {
    g_set_error(error, EVENT_ERROR, EVENT_ERROR_REFUSED, "Invalid argument");
    return FALSE;
  }
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  if (s.refuseSends) {
    g_set_error(error, EVENT_ERROR, EVENT_ERROR_REFUSED, "Sending refused");
    return FALSE;
  }
  auto found = s.declarations.find(event->declarationId);
  if (found == s.declarations.end() || found->second.producer != producer->serial) {
    g_set_error(error, EVENT_ERROR, EVENT_ERROR_NO_SUCH_DECLARATION, "No such declaration");
    return FALSE;
  }
  std::vector<Entry> values = event->entries;
  for (Entry& value : values) {
    if (value.hasValue) continue;
    auto declared = std::find_if(found->second.keys.begin(), found->second.keys.end(),
                                 [&](const Entry& key) { return key.key == value.key; });
    if (declared == found->second.keys.end() || !declared->hasValue) {
      g_set_error(error, EVENT_ERROR, EVENT_ERROR_UNSET_VALUES, "Key %s has no value", value.key.c_str());
      return FALSE;
    }
    value = *declared;
  }
  for (Entry& value : values) {
    value.isState = false;
    value.stateCallback = nullptr;
  }

  devbus::SentRecord record{event->declarationId, producer->name, std::nullopt, {}};
  json_t* line = json_object();
  json_object_set_new(line, "op", json_string("send"));
  json_object_set_new(line, "id", json_integer(event->declarationId));
  json_object_set_new(line, "producer", json_string(producer->name.c_str()));
  if (event->timestamp != nullptr) {
    record.unixMicroseconds = g_date_time_to_unix(event->timestamp) * G_USEC_PER_SEC +
                              g_date_time_get_microsecond(event->timestamp);
    gchar* iso = g_date_time_format_iso8601(event->timestamp);
    json_object_set_new(line, "time", json_string(iso));
    g_free(iso);
  }
  for (const Entry& value : values) record.values.push_back(recordOf(value));
  json_object_set_new(line, "values", jsonKeys(values, false));
  appendRecordLine(line);
  s.sentRecords.push_back(std::move(record));

  // Subscribers see the declared tags of the keys, as on the device.
  for (Entry& value : values) {
    auto declared = std::find_if(found->second.keys.begin(), found->second.keys.end(),
                                 [&](const Entry& key) { return key.key == value.key; });
    if (declared != found->second.keys.end()) value.tags = declared->tags;
  }
  s.deliver(values, event->timestamp);
  return TRUE;
}

void event_free(DevbusEvent* event) {
  delete event;
}

guint event_get_key_count(DevbusEvent* event) {
  return event != nullptr ? static_cast<guint>(event->entries.size()) : 0;
}

namespace {
const Entry* entryAt(DevbusEvent* event, guint index) {
  return event != nullptr && index < event->entries.size() ? &event->entries[index] : nullptr;
}
}  // namespace

const gchar* event_get_key_at(DevbusEvent* event, guint index) {
  const Entry* entry = entryAt(event, index);
  return entry != nullptr ? entry->key.c_str() : nullptr;
}

const gchar* event_get_name_space_at(DevbusEvent* event, guint index) {
  const Entry* entry = entryAt(event, index);
  return entry != nullptr && !entry->nameSpace.empty() ? entry->nameSpace.c_str() : nullptr;
}

EventValueType event_get_type_at(DevbusEvent* event, guint index) {
  const Entry* entry = entryAt(event, index);
  return entry != nullptr ? entry->type : static_cast<EventValueType>(0);
}

gboolean event_get_typed_value_at(DevbusEvent* event, guint index, gpointer value) {
  const Entry* entry = entryAt(event, index);
  if (entry == nullptr || !entry->hasValue || value == nullptr) return FALSE;
  switch (entry->type) {
    case EVENT_VALUE_TYPE_INT:
      *static_cast<gint32*>(value) = entry->intValue;
      break;
    case EVENT_VALUE_TYPE_BOOL:
      *static_cast<gboolean*>(value) = entry->intValue;
      break;
    case EVENT_VALUE_TYPE_DOUBLE:
      *static_cast<gdouble*>(value) = entry->doubleValue;
      break;
    case EVENT_VALUE_TYPE_STRING:
      *static_cast<const gchar**>(value) = entry->text.c_str();
      break;
  }
  return TRUE;
}

gboolean event_has_tag_at(DevbusEvent* event, guint index, const gchar* tag) {
  const Entry* entry = entryAt(event, index);
  return entry != nullptr && tag != nullptr &&
         std::find(entry->tags.begin(), entry->tags.end(), tag) != entry->tags.end();
}

GDateTime* event_get_timestamp2(DevbusEvent* event) {
  return event != nullptr ? event->timestamp : nullptr;
}

EventConsumer* event_consumer_new(const gchar* name) {
  inbox().startOnce();
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto* consumer = new EventConsumer;
  consumer->name = name != nullptr ? name : "";
  consumer->serial = s.nextSerial++;
  s.consumersCreated.push_back(consumer->name);
  return consumer;
}

void event_consumer_free(EventConsumer* consumer) {
  if (consumer == nullptr) return;
  Service& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    for (auto it = s.subscriptions.begin(); it != s.subscriptions.end();) {
      it = it->second.consumer == consumer->serial ? s.subscriptions.erase(it) : std::next(it);
    }
  }
  delete consumer;
}

SubscribeExpression* subscribe_expression_new(void) {
  return new SubscribeExpression;
}
void subscribe_expression_free(SubscribeExpression* expression) {
  delete expression;
}

gboolean subscribe_expression_add_key(SubscribeExpression* expression, const gchar* key) {
  if (expression == nullptr || key == nullptr || findEntry(expression->terms, key)) return FALSE;
  Entry term;
  term.key = key;
  expression->terms.push_back(term);
  return TRUE;
}

gboolean subscribe_expression_add_key_value(SubscribeExpression* expression, const gchar* key,
                                            const gchar* value) {
  if (expression == nullptr || key == nullptr || value == nullptr || findEntry(expression->terms, key))
    return FALSE;
  Entry term;
  term.key = key;
  term.hasValue = true;
  term.text = value;
  expression->terms.push_back(term);
  return TRUE;
}

gboolean subscribe_expression_set_name_space(SubscribeExpression* expression, const gchar* key,
                                             const gchar* name_space) {
  Entry* term = expression != nullptr ? findEntry(expression->terms, key) : nullptr;
  if (term == nullptr || name_space == nullptr) return FALSE;
  term->nameSpace = name_space;
  return TRUE;
}

guint event_consumer_subscribe(EventConsumer* consumer, SubscribeExpression* expression,
                               EventSubscriptionCallback callback, gpointer user_data) {
  if (consumer == nullptr || expression == nullptr || callback == nullptr) return 0;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  if (s.refuseSubscriptions) return 0;
  const guint id = s.nextSubscriptionId++;
  s.subscriptions[id] = Subscribed{consumer->serial, expression->terms, callback, user_data};
  return id;
}

gboolean event_consumer_unsubscribe_and_notify(EventConsumer* consumer, guint subscription_id,
                                               EventUnsubscribeCompleteCallback callback, gpointer user_data,
                                               gpointer /*reserved*/) {
  if (consumer == nullptr) return FALSE;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto found = s.subscriptions.find(subscription_id);
  if (found == s.subscriptions.end() || found->second.consumer != consumer->serial) return FALSE;
  s.subscriptions.erase(found);
  s.confirm(consumer->serial, [callback, subscription_id, user_data](GError* error) {
    if (callback != nullptr) {
      callback(subscription_id, user_data, error);
    } else if (error != nullptr) {
      g_error_free(error);
    }
  });
  return TRUE;
}

namespace devbus {

bool KeyRecord::hasTag(const std::string& tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

namespace {
template <typename Keys>
const KeyRecord* findKey(const Keys& keys, const std::string& nameSpace, const std::string& key) {
  for (const KeyRecord& record : keys) {
    if (record.nameSpace == nameSpace && record.key == key) return &record;
  }
  return nullptr;
}
}  // namespace

const KeyRecord* DeclarationRecord::find(const std::string& nameSpace, const std::string& key) const {
  return findKey(keys, nameSpace, key);
}

const KeyRecord* SentRecord::find(const std::string& nameSpace, const std::string& key) const {
  return findKey(values, nameSpace, key);
}

void resetForTest() {
  // The next consumer watches the inbox of the DEVICE_ROOT of its time.
  inbox().stop();
  Service& s = service();
  s.flush();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.declarations.clear();
  s.subscriptions.clear();
  s.undeclarations.clear();
  s.declarationRecords.clear();
  s.sentRecords.clear();
  s.producersCreated.clear();
  s.consumersCreated.clear();
  s.templates.clear();
  s.unstartedConfirmations.clear();
  s.overtaken = 0;
  s.held.clear();
  s.confirmation = Confirmation::prompt;
  s.refuseDeclarations = s.refuseSubscriptions = s.refuseSends = s.refuseStateKeys = false;
  s.refusedTag.clear();
}

void flushForTest() {
  service().flush();
}

void setConfirmationForTest(Confirmation confirmation) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.confirmation = confirmation;
}

void releaseHeldConfirmationsForTest() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  while (!s.held.empty()) {
    s.post(std::move(s.held.front()));
    s.held.pop_front();
  }
}

void refuseDeclarationsForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseDeclarations = refuse;
}

void refuseSubscriptionsForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseSubscriptions = refuse;
}

void refuseSendsForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseSends = refuse;
}

void refuseTagForTest(const std::string& tag) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refusedTag = tag;
}

void refuseStateKeysForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseStateKeys = refuse;
}

void addTemplateForTest(const std::string& name,
                        const std::vector<std::pair<std::string, EventValueType>>& keys) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().templates[name] = keys;
}

std::vector<DeclarationRecord> declarationsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return service().declarationRecords;
}

std::vector<unsigned> undeclarationsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return {service().undeclarations.begin(), service().undeclarations.end()};
}

std::vector<SentRecord> sentEventsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return service().sentRecords;
}

std::vector<std::string> producersCreatedForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return service().producersCreated;
}

std::vector<std::string> consumersCreatedForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return service().consumersCreated;
}

int activeDeclarationsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return static_cast<int>(service().declarations.size());
}

int activeSubscriptionsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return static_cast<int>(service().subscriptions.size());
}

int overtakenConfirmationsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return service().overtaken;
}

std::optional<std::vector<KeyRecord>> queryStateForTest(unsigned declarationId) {
  Service& s = service();
  auto answer = std::make_shared<std::promise<std::optional<std::vector<KeyRecord>>>>();
  auto result = answer->get_future();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.post([&s, declarationId, answer] {
      DevbusEvent event;
      std::set<std::pair<EventStateCallback, gpointer>> askers;
      {
        std::lock_guard<std::mutex> inner(s.mutex_);
        auto found = s.declarations.find(declarationId);
        if (found == s.declarations.end()) {
          answer->set_value(std::nullopt);
          return;
        }
        event.declarationId = declarationId;
        for (const Entry& declared : found->second.keys) {
          Entry entry;
          entry.key = declared.key;
          entry.nameSpace = declared.nameSpace;
          entry.type = declared.type;
          entry.tags = declared.tags;
          event.entries.push_back(entry);
          if (declared.isState) askers.insert({declared.stateCallback, declared.stateUserData});
        }
      }
      for (const auto& [callback, userData] : askers) callback(&event, userData);
      std::vector<KeyRecord> state;
      for (const Entry& entry : event.entries) state.push_back(recordOf(entry));
      answer->set_value(state);
    });
  }
  return result.get();
}

void deliverForTest(const std::vector<KeyRecord>& values) {
  std::vector<Entry> entries;
  for (const KeyRecord& value : values) entries.push_back(entryOf(value));
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  GDateTime* now = g_date_time_new_now_utc();
  s.deliver(entries, now);
  g_date_time_unref(now);
}

}  // namespace devbus
