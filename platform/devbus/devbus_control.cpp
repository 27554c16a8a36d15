// The test controls of the stand-in (devbus_control.h).
#include "platform/devbus/devbus_control.h"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devbus/devbus_internal.h"

namespace devbus {

using namespace internal;

bool KeyRecord::hasTag(const std::string& tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

namespace {
// Both the name space and the key must match; the first match wins. The pointer leads into the
// container passed in.
template <typename Keys>
const KeyRecord* findKey(const Keys& keys, const std::string& nameSpace, const std::string& key) {
  for (const KeyRecord& record : keys) {
    if (record.nameSpace == nameSpace && record.key == key) return &record;
  }
  return nullptr;
}
}  // namespace

// The result points into this record. declarationsForTest returns copies, so keep the copy in a
// variable while using what find returned.
const KeyRecord* DeclarationRecord::find(const std::string& nameSpace, const std::string& key) const {
  return findKey(keys, nameSpace, key);
}

const KeyRecord* SentRecord::find(const std::string& nameSpace, const std::string& key) const {
  return findKey(values, nameSpace, key);
}

void resetForTest() {
  // The next consumer watches the inbox of the DEVICE_ROOT of its time.
  stopInbox();
  Service& s = service();
  // Lets posted work finish against the old state. It must run before the lock is taken, because
  // posted tasks such as the one in queryStateForTest lock the same mutex.
  s.flush();
  std::lock_guard<std::mutex> lock(s.mutex_);
  // The id and serial counters are not reset, so an id left from an earlier test does not match a
  // new declaration.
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
  // Held confirmations are discarded, not run: their callbacks will not come.
  s.held.clear();
  s.confirmation = Confirmation::prompt;
  s.refuseDeclarations = s.refuseSubscriptions = s.refuseSends = s.refuseStateKeys = false;
  s.refusedTag.clear();
  // -1 lifts the limit on subscriptions.
  s.subscriptionsLeft = -1;
}

void flushForTest() {
  service().flush();
}

// Leaves confirmations that are already held where they are; releaseHeldConfirmationsForTest lets
// them go.
void setConfirmationForTest(Confirmation confirmation) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  s.confirmation = confirmation;
}

int heldConfirmationsForTest() {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  return static_cast<int>(s.held.size());
}

// Hands the held confirmations to the service in the order they were held. The held count is zero
// on return, though the callbacks may not have run yet.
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

// While this is set, refused calls do not use up the number given to
// refuseSubscriptionsAfterForTest.
void refuseSubscriptionsForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseSubscriptions = refuse;
}

// The number counts down with each accepted subscription: 0 refuses the next one, a negative
// number lifts the limit.
void refuseSubscriptionsAfterForTest(int accepted) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().subscriptionsLeft = accepted;
}

void refuseSendsForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseSends = refuse;
}

void refuseTagForTest(const std::string& tag) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refusedTag = tag;
}

// Affects later calls of event_declaration_set_property; keys already marked as state stay so.
void refuseStateKeysForTest(bool refuse) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  service().refuseStateKeys = refuse;
}

void addTemplateForTest(const std::string& name,
                        const std::vector<std::pair<std::string, EventValueType>>& keys) {
  std::lock_guard<std::mutex> lock(service().mutex_);
  // A template of the same name is replaced. Declarations made from it earlier keep their own
  // keys.
  service().templates[name] = keys;
}

// Lists what was declared since the last reset, including declarations withdrawn since;
// activeDeclarationsForTest counts those still held.
std::vector<DeclarationRecord> declarationsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return service().declarationRecords;
}

std::vector<unsigned> undeclarationsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return {service().undeclarations.begin(), service().undeclarations.end()};
}

// Holds at most the newest kKeptSentRecords events, so a long run loses its oldest.
std::vector<SentRecord> sentEventsForTest() {
  std::lock_guard<std::mutex> lock(service().mutex_);
  return {service().sentRecords.begin(), service().sentRecords.end()};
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

// Asks a declaration's state callbacks for the current state on the service's thread and waits for
// the result. Calling it on that thread would block forever, as the task could not run. An unknown
// id gives nullopt.
std::optional<std::vector<KeyRecord>> queryStateForTest(unsigned declarationId) {
  Service& s = service();
  auto answer = std::make_shared<std::promise<std::optional<std::vector<KeyRecord>>>>();
  auto result = answer->get_future();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.post([&s, declarationId, answer] {
      DevbusEvent event;
      // A set, so a callback shared by several keys is asked once: three state keys with the same
      // callback and user data lead to one call that fills all three.
      std::set<std::pair<EventStateCallback, gpointer>> askers;
      {
        std::lock_guard<std::mutex> inner(s.mutex_);
        auto found = s.declarations.find(declarationId);
        if (found == s.declarations.end()) {
          answer->set_value(std::nullopt);
          return;
        }
        event.declarationId = declarationId;
        // Declared values are not copied, so the callbacks can set them with event_set_value.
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
      // The lock is released by now, so a callback may call the API without deadlock. The event
      // lives on this stack, so callbacks must not free it.
      for (const auto& [callback, userData] : askers) callback(&event, userData);
      std::vector<KeyRecord> state;
      for (const Entry& entry : event.entries) state.push_back(recordOf(entry));
      answer->set_value(state);
    });
  }
  // Waits after the lock is released; the task needs the mutex to answer.
  return result.get();
}

// Delivers values straight to subscribers, with no declaration needed and no sent record kept.
void deliverForTest(const std::vector<KeyRecord>& values) {
  std::vector<Entry> entries;
  for (const KeyRecord& value : values) entries.push_back(entryOf(value));
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  GDateTime* now = g_date_time_new_now_utc();
  s.deliver(entries, now);
  g_date_time_unref(now);
}

void deliverForTest(const std::vector<KeyRecord>& values, std::int64_t unixMicroseconds) {
  std::vector<Entry> entries;
  for (const KeyRecord& value : values) entries.push_back(entryOf(value));
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  GDateTime* seconds = g_date_time_new_from_unix_utc(unixMicroseconds / G_USEC_PER_SEC);
  // Time is split into seconds and a remainder: 1500000 becomes 1 s plus 500000 microseconds.
  // Negative times work too, since -1500000 gives -1 and -500000, which add up again.
  GDateTime* stamp = g_date_time_add(seconds, unixMicroseconds % G_USEC_PER_SEC);
  g_date_time_unref(seconds);
  s.deliver(entries, stamp);
  g_date_time_unref(stamp);
}

}  // namespace devbus
