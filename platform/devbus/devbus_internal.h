// Internals of the device event service stand-in, shared by its parts:
// the recorder (devbus_record.cpp), the service thread (devbus_service.cpp),
// the inbox (devbus_inbox.cpp), the C API (devbus.cpp) and the test controls
// (devbus_control.cpp). Not for the library's users.
#pragma once

#include <jansson.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/devbus/devbus.h"
#include "platform/devbus/devbus_control.h"

namespace devbus::internal {

// One key of a declaration, an event or a subscription term.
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

// --- Keys and the record (devbus_record.cpp) -------------------------------

bool validType(int type);
// Sets the entry's value from the C API's pointer to it; false for null.
bool assign(Entry& entry, gconstpointer value);
// The value as text, as subscription terms compare it.
std::string textForm(const Entry& entry);
Entry* findEntry(std::vector<Entry>& entries, const gchar* key);
KeyRecord recordOf(const Entry& entry);
Entry entryOf(const KeyRecord& record);
const char* typeName(EventValueType type);
// The keys as the record writes them; a declaration's with tags and names.
json_t* jsonKeys(const std::vector<Entry>& entries, bool declaration);
// One line of DEVICE_ROOT/sim/events.jsonl; nothing without DEVICE_ROOT.
// Takes over the record.
void appendRecordLine(json_t* record);

// --- For the producer functions (devbus_producer.cpp) ----------------------

// Declares the declaration's keys under an event name, recorded as the
// declaration's template. 0 when refused.
guint declareNamed(EventProducer* producer, EventDeclaration* declaration, const char* eventName,
                   EventDeclarationCompleteCallback callback, gpointer user_data);
std::string producerName(const EventProducer* producer);

}  // namespace devbus::internal

struct _EventProducer {
  std::string name;
  std::uint64_t serial = 0;
};

struct _EventConsumer {
  std::string name;
  std::uint64_t serial = 0;
};

struct _EventDeclaration {
  std::vector<devbus::internal::Entry> keys;
};

struct _SubscribeExpression {
  std::vector<devbus::internal::Entry> terms;
};

struct _DevbusEvent {
  guint declarationId = 0;
  std::vector<devbus::internal::Entry> entries;
  GDateTime* timestamp = nullptr;
  ~_DevbusEvent() {
    if (timestamp != nullptr) g_date_time_unref(timestamp);
  }
};

namespace devbus::internal {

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

// --- The service thread (devbus_service.cpp) ------------------------------

// Whether an event's values satisfy every term of a subscription.
bool matches(const std::vector<Entry>& terms, const std::vector<Entry>& values);

// The service: one thread that runs confirmations, state requests and
// deliveries in the order they were queued.
class Service {
 public:
  ~Service();

  // Everything below is guarded by mutex_.
  std::mutex mutex_;
  std::map<guint, Declared> declarations;
  std::map<guint, Subscribed> subscriptions;
  std::vector<guint> undeclarations;
  std::vector<DeclarationRecord> declarationRecords;
  // The latest kKeptSentRecords only: a long run sends without end.
  std::deque<SentRecord> sentRecords;
  std::vector<std::string> producersCreated;
  std::vector<std::string> consumersCreated;
  std::map<std::string, std::vector<std::pair<std::string, EventValueType>>> templates;
  // Confirmations queued or held per producer or consumer, not yet started.
  std::map<std::uint64_t, int> unstartedConfirmations;
  int overtaken = 0;
  std::deque<std::function<void()>> held;
  Confirmation confirmation = Confirmation::prompt;
  bool refuseDeclarations = false;
  bool refuseSubscriptions = false;
  int subscriptionsLeft = -1;  // accepted before refusing; -1: no limit
  bool refuseSends = false;
  bool refuseStateKeys = false;
  std::string refusedTag;
  guint nextDeclarationId = 1;
  guint nextSubscriptionId = 1;
  std::uint64_t nextSerial = 1;

  // Caller holds mutex_.
  void post(std::function<void()> job);
  // Caller holds mutex_: queues, holds or drops a confirmation of the
  // producer or consumer `owner`, as the confirmation hook says.
  void confirm(std::uint64_t owner, std::function<void(GError*)> deliver);
  // Waits until every queued job has run.
  void flush();
  // Caller holds mutex_: queues a delivery to every matching subscription.
  void deliver(const std::vector<Entry>& values, GDateTime* timestamp);

 private:
  void run();

  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Service& service();

// --- The inbox (devbus_inbox.cpp) ------------------------------------------

// Starts watching DEVICE_ROOT/sim/devbus-inbox/ once, if there is a device
// root; stopInbox ends the watch.
void startInbox();
void stopInbox();

}  // namespace devbus::internal
