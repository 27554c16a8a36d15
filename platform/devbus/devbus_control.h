// Test control of the event service stand-in: how it confirms, what it
// refuses, what it recorded, and events from other producers of the device.
//
//   devbus::setConfirmationForTest(devbus::Confirmation::held);
//   ... an undeclaration now waits ...
//   devbus::releaseHeldConfirmationsForTest();
//   devbus::flushForTest();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devbus/devbus.h"

namespace devbus {

// How undeclarations and unsubscriptions are confirmed.
enum class Confirmation {
  prompt,     // at once, from the service thread
  held,       // kept until releaseHeldConfirmationsForTest
  never,      // dropped
  withError,  // at once, with an error for the callee to free
};

struct KeyRecord {
  std::string nameSpace;
  std::string key;
  EventValueType type = EVENT_VALUE_TYPE_STRING;
  bool hasValue = false;
  std::string value;  // the text form: "%d", "1"/"0", "%lf" or the text
  std::vector<std::string> tags;
  std::string keyNiceName;
  std::string valueNiceName;
  bool isState = false;

  bool hasTag(const std::string& tag) const;
};

struct DeclarationRecord {
  unsigned id = 0;
  std::string producer;
  std::string templateName;  // empty unless declared from a template
  std::vector<KeyRecord> keys;

  const KeyRecord* find(const std::string& nameSpace, const std::string& key) const;
};

struct SentRecord {
  unsigned id = 0;
  std::string producer;
  std::optional<std::int64_t> unixMicroseconds;  // the event's time stamp
  std::vector<KeyRecord> values;

  const KeyRecord* find(const std::string& nameSpace, const std::string& key) const;
};

// Back to a fresh service: no declarations, subscriptions, records, hooks or
// templates. Waits for the service thread first.
void resetForTest();
// Returns once the service thread has run everything queued so far, and
// everything those jobs queued in turn.
void flushForTest();

void setConfirmationForTest(Confirmation confirmation);
// Queues every held confirmation, in the order of the requests.
void releaseHeldConfirmationsForTest();
// Confirmations held and not yet released.
int heldConfirmationsForTest();

void refuseDeclarationsForTest(bool refuse);
void refuseSubscriptionsForTest(bool refuse);
// Accepts that many more subscriptions, then refuses every further one.
void refuseSubscriptionsAfterForTest(int accepted);
void refuseSendsForTest(bool refuse);
// event_declaration_add_key_tag refuses this tag (empty: none).
void refuseTagForTest(const std::string& tag);
// event_declaration_set_property refuses every key.
void refuseStateKeysForTest(bool refuse);
// A template the service knows: its keys and their types, in any order.
void addTemplateForTest(const std::string& name,
                        const std::vector<std::pair<std::string, EventValueType>>& keys);

std::vector<DeclarationRecord> declarationsForTest();
std::vector<unsigned> undeclarationsForTest();
// The sent events, oldest first: the latest kKeptSentRecords of them, so
// that a long run does not grow without bound.
constexpr std::size_t kKeptSentRecords = 1000;
std::vector<SentRecord> sentEventsForTest();
// Names of the producers and consumers created, in order.
std::vector<std::string> producersCreatedForTest();
std::vector<std::string> consumersCreatedForTest();
int activeDeclarationsForTest();
int activeSubscriptionsForTest();

// Undeclarations and unsubscriptions requested while an earlier confirmation
// of the same producer or consumer had not yet reached its callback. The
// library waits for each confirmation before its next request, so a count
// above zero means that a wait gave up.
int overtakenConfirmationsForTest();

// Asks the declaration's producer for its state, on the service thread as
// the service itself does; nothing when the declaration is not active.
std::optional<std::vector<KeyRecord>> queryStateForTest(unsigned declarationId);

// Delivers an event of another producer of the device to every matching
// subscription (values as text forms, as in KeyRecord).
void deliverForTest(const std::vector<KeyRecord>& values);
// The same, stamped with that UTC time (microseconds since 1970) instead of now.
void deliverForTest(const std::vector<KeyRecord>& values, std::int64_t unixMicroseconds);

}  // namespace devbus
