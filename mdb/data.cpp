#include "mdb/data.h"

#include <ev.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>

#include "mdb/internal.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <hiredis/adapters/libev.h>
#pragma GCC diagnostic pop

// One publish that waits for redis to take it.
struct HeldPublish {
  mdb_data_channel_t* channel;        // read only while its slot is found
  mdb_slot_container_t* publishes;    // a reference of its own
  uint64_t serial;
  int64_t since_ns;
  std::string packed;
};

struct mdb_held_publishes {
  std::deque<HeldPublish> queue;
  unsigned dropped = 0;  // in the spell in progress
};

namespace {

const char* const redisSocketPath = "/run/redis/redis.sock";
const char* const topicPrefix = "orvane_metadata:v1";

const char* contextError(const redisAsyncContext* context) {
  return context != nullptr && context->errstr[0] != '\0' ? context->errstr : "no reply";
}

// The effective user's login, or root's configured fallback.
bool obtainLogin(char** user, char** password) {
  if (redis_credentials(user, password) == 0) return true;
  if (getuid() != 0) return false;
  const std::string fallback = ovk::devicePath(tidewire::rootFallbackCredentialsPath);
  return tidewire::readCredentialsFile(fallback.c_str(), 0, user, password) == 0;
}

void freeLogin(char* user, char* password) {
  std::free(user);
  if (password != nullptr) std::memset(password, 0, std::strlen(password));
  std::free(password);
}

using tidewire::steadyNs;

constexpr int64_t replyTimeoutNs = int64_t{MDB_REDIS_REPLY_TIMEOUT_SECONDS} * 1000000000;
constexpr int64_t stallNs = int64_t{MDB_REDIS_STALL_MS} * 1000000;

const char* timeoutReason() {
  static const std::string reason =
      "no reply from redis within " + std::to_string(MDB_REDIS_REPLY_TIMEOUT_SECONDS) + " s";
  return reason.c_str();
}

const char* const closingReason = "the connection is closing";

// How long the replies may take: less once the connection is closing.
int64_t replyDeadlineNs(const mdb_data_connection_t* connection) {
  return connection->disconnect_requested ? stallNs : replyTimeoutNs;
}

void dropHeld(mdb_data_connection_t* connection, const char* reason);
void endSpell(mdb_data_connection_t* connection);
void serveHeld(mdb_data_connection_t* connection);

void finishDisconnect(mdb_data_connection_t* connection) {
  mdb_data_on_disconnected_t action = connection->on_disconnected;
  void* actionData = connection->on_disconnected_user_data;
  ev_timer_stop(connection->loop, &connection->watch);
  ev_prepare_stop(connection->loop, &connection->flush);
  dropHeld(connection, closingReason);
  endSpell(connection);
  delete connection->held;
  freeLogin(connection->login_user, connection->login_password);
  std::free(connection->command);
  std::free(connection);
  if (action != nullptr) action(actionData);
}

// hiredis frees the context once its callback returns; it is gone for good.
void forgetContext(mdb_data_connection_t* connection, const redisAsyncContext* context) {
  if (context == connection->publish_context) {
    connection->publish_context = nullptr;
    connection->publish_disconnected = 1;
  } else if (context == connection->subscribe_context) {
    connection->subscribe_context = nullptr;
    connection->subscribe_disconnected = 1;
    connection->manager.context = nullptr;
  }
}

// When the watch has to look next: the reply deadline, or the next try,
// or when the oldest held publish has waited too long.
void armWatch(mdb_data_connection_t* connection) {
  int64_t due = std::numeric_limits<int64_t>::max();
  if (connection->outage && connection->publish_context == nullptr) {
    due = connection->next_attempt_ns;
  } else if (connection->waiting > 0) {
    due = connection->progress_ns + replyDeadlineNs(connection);
  }
  if (connection->held != nullptr && !connection->held->queue.empty()) {
    due = std::min(due, connection->held->queue.front().since_ns + replyTimeoutNs);
  }
  if (due == std::numeric_limits<int64_t>::max()) {
    ev_timer_stop(connection->loop, &connection->watch);
    return;
  }
  tidewire::armAt(connection->loop, &connection->watch, due);
}

// A command now waits for its reply.
void expectReply(mdb_data_connection_t* connection) {
  if (connection->waiting++ == 0) {
    connection->progress_ns = steadyNs();
    if (!ev_is_active(&connection->watch)) armWatch(connection);
  }
}

// A reply came: redis is alive.
void replied(mdb_data_connection_t* connection) {
  if (connection->waiting > 0) --connection->waiting;
  connection->progress_ns = steadyNs();
}

// True when one of them runs a callback: hiredis frees that one only once
// the callback returns, and then calls its disconnect callback.
bool freeContexts(mdb_data_connection_t* connection) {
  // Freeing runs the replies still due (with no reply) and the disconnect
  // callback; the other pointer is read before either can change it.
  redisAsyncContext* publish = connection->publish_context;
  redisAsyncContext* subscribe = connection->subscribe_context;
  bool late = false;
  for (redisAsyncContext* context : {publish, subscribe}) {
    if (context != nullptr && (context->c.flags & REDIS_IN_CALLBACK) != 0) late = true;
  }
  if (publish != nullptr) redisAsyncFree(publish);
  if (subscribe != nullptr) redisAsyncFree(subscribe);
  connection->publish_context = nullptr;
  connection->subscribe_context = nullptr;
  connection->manager.context = nullptr;
  connection->publish_disconnected = 1;
  connection->subscribe_disconnected = 1;
  return late;
}

// Said once: redis has not been reached since the start (later outages are
// reported to on_outage alone).
void warnNotReachedYet(const char* reason) {
  ovk::log::write(LOG_WARNING, "redis not reachable yet, trying again %d ms to %d s apart: %s\n",
                  MDB_REDIS_RECONNECT_FIRST_MS, MDB_REDIS_RECONNECT_MAX_MS / 1000, reason);
}

// What a context that redis dropped (or whose reader gave up) was lost by.
const char* lossReason(mdb_data_connection_t* connection, const redisAsyncContext* context) {
  if (connection->refused_elements == 0) return contextError(context);
  std::snprintf(connection->reason_text, sizeof connection->reason_text,
                "a reply of %d elements refused (at most %d expected)", connection->refused_elements,
                MDB_REDIS_MAX_REPLY_ELEMENTS);
  connection->refused_elements = 0;
  return connection->reason_text;
}

// redis is lost: the contexts go (a dying one is forgotten by its caller
// first), what waited for a reply fails with reason, the first loss of an
// outage is reported, and a reconnection is planned. False once a
// disconnection was asked for: the record is gone, or goes with the context
// that hiredis frees late.
bool loseRedis(mdb_data_connection_t* connection, const char* report, const char* reason) {
  if (connection->dropping) return true;
  connection->dropping = 1;
  connection->drop_reason = reason;
  const bool late = freeContexts(connection);
  connection->dropping = 0;
  connection->drop_reason = nullptr;
  connection->waiting = 0;
  connection->logins_accepted = 0;
  // What waited for these contexts goes with them.
  dropHeld(connection, reason);
  if (connection->disconnect_requested) {
    // A context freed late (a refused login seen while closing) still calls
    // back into the record: its disconnect callback finishes instead.
    if (!late) finishDisconnect(connection);
    return false;
  }
  const bool first = !connection->outage;
  connection->outage = 1;
  connection->backoff_ms = first ? int64_t{MDB_REDIS_RECONNECT_FIRST_MS}
                                 : std::min<int64_t>(connection->backoff_ms * 2, MDB_REDIS_RECONNECT_MAX_MS);
  connection->next_attempt_ns = steadyNs() + connection->backoff_ms * 1000000;
  armWatch(connection);
  if (first && !connection->logged_in_once) warnNotReachedYet(reason);
  if (first && report != nullptr) {
    mdb_error_callback(connection->on_outage, connection->user_data, -2, report, reason);
  }
  return true;
}

// redis cannot be had at the start (no socket, nobody listening, no login):
// an outage as after a loss, tried again on the same schedule. Its report
// waits for the loop, by when the caller has set on_outage.
void startWithoutRedis(mdb_data_connection_t* connection, const char* reason) {
  if (reason != connection->reason_text) {
    std::snprintf(connection->reason_text, sizeof connection->reason_text, "%s", reason);
  }
  connection->publish_disconnected = 1;
  connection->subscribe_disconnected = 1;
  connection->outage = 1;
  connection->backoff_ms = MDB_REDIS_RECONNECT_FIRST_MS;
  connection->next_attempt_ns = steadyNs() + connection->backoff_ms * 1000000;
  connection->start_report_due = 1;
  warnNotReachedYet(connection->reason_text);
  tidewire::armAt(connection->loop, &connection->watch, steadyNs());
}

void onConnect(const redisAsyncContext* context, int status) {
  auto* connection = static_cast<mdb_data_connection_t*>(context->data);
  if (status == REDIS_OK) return;
  // hiredis frees it without a disconnect callback.
  forgetContext(connection, context);
  loseRedis(connection, "Failed when connecting to redis: %s", contextError(context));
}

void onDisconnect(const redisAsyncContext* context, int status) {
  auto* connection = static_cast<mdb_data_connection_t*>(context->data);
  const bool publish = context == connection->publish_context;
  forgetContext(connection, context);
  if (connection->dropping) return;
  if (status != REDIS_OK) {
    loseRedis(connection,
              publish ? "Failed when disconnecting from redis (pub): %s"
                      : "Failed when disconnecting from redis (sub): %s",
              lossReason(connection, context));
    return;
  }
  if (connection->disconnect_requested && connection->publish_disconnected && connection->subscribe_disconnected) {
    finishDisconnect(connection);
  }
}

void onAuthReply(redisAsyncContext* context, void* replyData, void* privateData) {
  auto* connection = static_cast<mdb_data_connection_t*>(privateData);
  auto* reply = static_cast<redisReply*>(replyData);
  // No reply: the context is going; its loss is handled where it is seen.
  if (reply == nullptr) return;
  replied(connection);
  if (reply->type == REDIS_REPLY_ERROR) {
    const char* text = reply->str != nullptr ? reply->str : contextError(context);
    // A refused login is an outage, at the start as after a loss: the
    // credentials file has (or will have) the password or user redis knows,
    // and each try reads it again. hiredis frees this context once we return.
    connection->reread_login = 1;
    if (!connection->refusal_reported) {
      connection->refusal_reported = 1;
      mdb_error_callback(connection->on_outage, connection->user_data, -1, "Auth error: %s", text);
    }
    // redis' text names the user at most, never the password.
    std::snprintf(connection->reason_text, sizeof connection->reason_text, "the login was refused: %s", text);
    loseRedis(connection, nullptr, connection->reason_text);
    return;
  }
  if (++connection->logins_accepted == 2 && connection->outage) {
    connection->outage = 0;
    connection->refusal_reported = 0;
    if (connection->on_reconnected != nullptr) connection->on_reconnected(connection->user_data);
  }
  if (connection->logins_accepted == 2) {
    connection->logged_in_once = 1;
    serveHeld(connection);
  }
}

bool connectRedis(mdb_data_connection_t* connection);
void onSubscriptionReply(redisAsyncContext* context, void* replyData, void* privateData);

void onWatch(struct ev_loop*, ev_timer* watcher, int) {
  auto* connection = static_cast<mdb_data_connection_t*>(watcher->data);
  if (connection->start_report_due) {
    connection->start_report_due = 0;
    mdb_error_callback(connection->on_outage, connection->user_data, -2, "Failed when connecting to redis: %s",
                       connection->reason_text);
  }
  const int64_t now = steadyNs();
  if (connection->outage && connection->publish_context == nullptr) {
    if (now >= connection->next_attempt_ns) connectRedis(connection);
  } else if (connection->waiting > 0 && now - connection->progress_ns >= replyDeadlineNs(connection)) {
    const char* reason = connection->disconnect_requested ? closingReason : timeoutReason();
    if (!loseRedis(connection, "Failed when waiting for redis: %s", reason)) return;
  }
  serveHeld(connection);
  armWatch(connection);
}

// hiredis asks for the write watcher with every command; once connected,
// the commands wait for the flush before the loop sleeps instead.
void deferWrite(void* privateData) {
  auto* events = static_cast<redisLibevEvents*>(privateData);
  const redisAsyncContext* context = events->context;
  auto* connection = static_cast<mdb_data_connection_t*>(context->data);
  if (connection == nullptr || connection->disconnect_requested || (context->c.flags & REDIS_CONNECTED) == 0 ||
      events->writing) {
    redisLibevAddWrite(privateData);
    return;
  }
  connection->flush_due = 1;
}

void onFlush(struct ev_loop*, ev_prepare* watcher, int) {
  auto* connection = static_cast<mdb_data_connection_t*>(watcher->data);
  if (!connection->flush_due) return;
  connection->flush_due = 0;
  // A failed write drops both contexts: each is read afresh.
  if (connection->publish_context != nullptr) redisAsyncHandleWrite(connection->publish_context);
  if (connection->subscribe_context != nullptr && (connection->subscribe_context->c.flags & REDIS_CONNECTED) != 0) {
    redisAsyncHandleWrite(connection->subscribe_context);
  }
}

// Leaves what the flush would have written to the write watchers.
void armWriteWatchers(mdb_data_connection_t* connection) {
  if (!connection->flush_due) return;
  connection->flush_due = 0;
  for (redisAsyncContext* context : {connection->publish_context, connection->subscribe_context}) {
    if (context != nullptr) redisLibevAddWrite(context->ev.data);
  }
}

char* appendDecimal(char* out, size_t value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* appendBulk(char* out, const void* bytes, size_t length) {
  *out++ = '$';
  out = appendDecimal(out, length);
  *out++ = '\r';
  *out++ = '\n';
  std::memcpy(out, bytes, length);
  out += length;
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// PUBLISH name bytes in redis' protocol, as hiredis formats it, in the
// connection's reused buffer; its length, or 0 when it cannot grow.
size_t formatPublish(mdb_data_connection_t* connection, const char* name, const uint8_t* bytes, size_t length) {
  static const char head[] = "*3\r\n$7\r\nPUBLISH\r\n";
  const size_t nameLength = std::strlen(name);
  const size_t needed = sizeof head + nameLength + length + 2 * (24 + 5);
  if (needed > connection->command_size) {
    char* grown = static_cast<char*>(std::realloc(connection->command, needed));
    if (grown == nullptr) return 0;
    connection->command = grown;
    connection->command_size = needed;
  }
  char* out = connection->command;
  std::memcpy(out, head, sizeof head - 1);
  out = appendBulk(out + sizeof head - 1, name, nameLength);
  out = appendBulk(out, bytes, length);
  return static_cast<size_t>(out - connection->command);
}

// A context on redis' socket; null when it cannot be set up, with why in
// the connection's reason_text.
redisAsyncContext* connectContext(struct ev_loop* loop, mdb_data_connection_t* connection) {
  const std::string socket = ovk::devicePath(redisSocketPath);
  redisAsyncContext* context = redisAsyncConnectUnix(socket.c_str());
  if (context == nullptr) {
    std::snprintf(connection->reason_text, sizeof connection->reason_text, "%s", mdb_error_messages_malloc);
    return nullptr;
  }
  if (context->err != 0 || context->ev.data != nullptr || redisLibevAttach(loop, context) != REDIS_OK ||
      redisAsyncSetConnectCallback(context, onConnect) != REDIS_OK ||
      redisAsyncSetDisconnectCallback(context, onDisconnect) != REDIS_OK) {
    std::snprintf(connection->reason_text, sizeof connection->reason_text, "%s",
                  context->err != 0 ? context->errstr : "the redis context cannot be set up");
    redisAsyncFree(context);
    return nullptr;
  }
  context->data = connection;
  context->ev.addWrite = deferWrite;
  tidewire::boundReplies(context->c.reader, &connection->refused_elements);
  return context;
}

// Both contexts, logged in with the kept login and subscribed again to what
// the subscriptions name; false (nothing left behind) when they cannot be
// set up.
bool openContexts(mdb_data_connection_t* connection) {
  connection->subscribe_context = connectContext(connection->loop, connection);
  if (connection->subscribe_context != nullptr) {
    connection->publish_context = connectContext(connection->loop, connection);
  }
  bool ok = connection->publish_context != nullptr;
  if (ok) {
    connection->publish_disconnected = 0;
    connection->subscribe_disconnected = 0;
    connection->manager.context = connection->subscribe_context;
    connection->logins_accepted = 0;
    ok = redisAsyncCommand(connection->publish_context, onAuthReply, connection, "AUTH %s %s",
                           connection->login_user, connection->login_password) == REDIS_OK &&
         redisAsyncCommand(connection->subscribe_context, onAuthReply, connection, "AUTH %s %s",
                           connection->login_user, connection->login_password) == REDIS_OK;
  }
  if (!ok) {
    connection->dropping = 1;
    freeContexts(connection);
    connection->dropping = 0;
    return false;
  }
  expectReply(connection);
  expectReply(connection);
  // One SUBSCRIBE per channel name, as when the subscriptions were made.
  auto& entries = connection->manager.entries;
  for (size_t i = 0; i < MDB_MAX_SUBSCRIPTIONS; ++i) {
    if (entries[i] == nullptr) continue;
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) {
      repeated = entries[j] != nullptr && std::strcmp(entries[j]->channel_name, entries[i]->channel_name) == 0;
    }
    if (!repeated) {
      redisAsyncCommand(connection->subscribe_context, onSubscriptionReply, &connection->manager, "SUBSCRIBE  %s",
                        entries[i]->channel_name);
    }
  }
  return true;
}

// The credentials as they are now; the kept login stays (and is read again
// at the next try) when they cannot be had.
void rereadLogin(mdb_data_connection_t* connection) {
  char* user = nullptr;
  char* password = nullptr;
  if (!obtainLogin(&user, &password)) return;
  freeLogin(connection->login_user, connection->login_password);
  connection->login_user = user;
  connection->login_password = password;
  connection->reread_login = 0;
}

// A try to reconnect; a failed one plans the next, later one.
bool connectRedis(mdb_data_connection_t* connection) {
  if (connection->reread_login) rereadLogin(connection);
  // Without a login (none readable since the start) nothing is tried.
  if (connection->login_user != nullptr && openContexts(connection)) return true;
  connection->waiting = 0;
  connection->backoff_ms = std::min<int64_t>(connection->backoff_ms * 2, MDB_REDIS_RECONNECT_MAX_MS);
  connection->next_attempt_ns = steadyNs() + connection->backoff_ms * 1000000;
  return false;
}

// What a PUBLISH reply needs to find its slot: the slot itself may be gone
// when the channel was destroyed meanwhile; the ticket's reference keeps the
// container alive until the reply (hiredis calls every reply callback, with
// no reply when the context goes).
struct PublishTicket {
  mdb_slot_container_t* publishes;
  uint64_t serial;
};

void onPublishReply(redisAsyncContext* context, void* replyData, void* privateData) {
  auto* ticket = static_cast<PublishTicket*>(privateData);
  auto* reply = static_cast<redisReply*>(replyData);
  auto* connection = static_cast<mdb_data_connection_t*>(context->data);
  if (reply != nullptr) replied(connection);
  mdb_slot_t* slot = tidewire::findSlotBySerial(ticket->publishes, ticket->serial);
  if (slot != nullptr) {
    mdb_error_t* error = nullptr;
    if (reply == nullptr) {
      error = tidewire::newErrorf(-2, "Error, no publish reply: %s",
                                  connection->drop_reason != nullptr ? connection->drop_reason : contextError(context));
    } else if (reply->type == REDIS_REPLY_ERROR) {
      error = tidewire::newErrorf(-2, "Error in publish reply: %s", reply->str);
    }
    auto callback = reinterpret_cast<mdb_data_on_published_t>(slot->callback);
    if (callback != nullptr) callback(slot->user_data, error);
    mdb_slot_t* again = tidewire::findSlotBySerial(ticket->publishes, ticket->serial);
    if (again != nullptr) mdb_slot_container_erase(ticket->publishes, again);
    mdb_error_destroy(&error);
  }
  mdb_slot_container_unref(&ticket->publishes);
  std::free(ticket);
  // redis answers again: what waited may go.
  if (reply != nullptr) serveHeld(connection);
}

// Whether a publish may go to redis now: logged in, and no reply overdue.
bool takesPublishes(const mdb_data_connection_t* connection) {
  return connection->publish_context != nullptr && !connection->dropping && connection->logins_accepted >= 2 &&
         !(connection->waiting > 0 && steadyNs() - connection->progress_ns >= stallNs);
}

// Queues one PUBLISH whose slot is in the channel's container; false when
// hiredis does not take it.
bool sendPublish(mdb_data_channel_t* channel, uint64_t serial, const uint8_t* packed, size_t length) {
  mdb_data_connection_t* connection = channel->connection;
  redisAsyncContext* context = connection->publish_context;
  auto* ticket = static_cast<PublishTicket*>(std::malloc(sizeof(PublishTicket)));
  if (context == nullptr || ticket == nullptr) {
    std::free(ticket);
    return false;
  }
  ticket->publishes = channel->publishes;
  ticket->serial = serial;
  mdb_slot_container_ref(channel->publishes);
  const size_t formatted = formatPublish(connection, channel->channel_name, packed, length);
  if (formatted == 0 ||
      redisAsyncFormattedCommand(context, onPublishReply, ticket, connection->command, formatted) != REDIS_OK) {
    mdb_slot_container_unref(&ticket->publishes);
    std::free(ticket);
    return false;
  }
  expectReply(connection);
  return true;
}

// Ends a publish that did not reach redis: its callback hears the error.
void failPublish(mdb_slot_container_t* publishes, uint64_t serial, int32_t code, const char* format,
                 const char* text) {
  mdb_slot_t* slot = tidewire::findSlotBySerial(publishes, serial);
  if (slot == nullptr) return;
  mdb_error_t* error = tidewire::newErrorf(code, format, text);
  auto callback = reinterpret_cast<mdb_data_on_published_t>(slot->callback);
  if (callback != nullptr) callback(slot->user_data, error);
  mdb_slot_t* again = tidewire::findSlotBySerial(publishes, serial);
  if (again != nullptr) mdb_slot_container_erase(publishes, again);
  mdb_error_destroy(&error);
}

// A held publish dropped: said once per spell (until redis takes publishes
// again), counted until its end.
void dropOne(mdb_data_connection_t* connection, HeldPublish& held, const char* reason) {
  if (tidewire::findSlotBySerial(held.publishes, held.serial) != nullptr && connection->held->dropped++ == 0) {
    ovk::log::write(LOG_WARNING, "Dropping the publishes that redis has not taken: %s\n", reason);
  }
  failPublish(held.publishes, held.serial, -2, "Error, no publish reply: %s", reason);
}

void endSpell(mdb_data_connection_t* connection) {
  if (connection->held->dropped == 0) return;
  ovk::log::write(LOG_WARNING, "Dropped %u publishes that redis had not taken\n", connection->held->dropped);
  connection->held->dropped = 0;
}

// Drops what waited too long, then sends what redis takes now, in order.
void serveHeld(mdb_data_connection_t* connection) {
  if (connection->held == nullptr) return;
  auto& queue = connection->held->queue;
  const int64_t now = steadyNs();
  while (!queue.empty()) {
    const bool expired = now - queue.front().since_ns >= replyTimeoutNs;
    if (!expired && !takesPublishes(connection)) return;
    // Out of the queue first: a callback may come back here.
    HeldPublish held = std::move(queue.front());
    queue.pop_front();
    if (expired) {
      dropOne(connection, held, timeoutReason());
    } else if (tidewire::findSlotBySerial(held.publishes, held.serial) != nullptr &&
               !sendPublish(held.channel, held.serial, reinterpret_cast<const uint8_t*>(held.packed.data()),
                            held.packed.size())) {
      failPublish(held.publishes, held.serial, -4, "%s", "Failed to publish message");
    }
    mdb_slot_container_unref(&held.publishes);
  }
  if (takesPublishes(connection)) endSpell(connection);
}

// Every held publish goes, with reason for its callback.
void dropHeld(mdb_data_connection_t* connection, const char* reason) {
  if (connection->held == nullptr) return;
  auto& queue = connection->held->queue;
  while (!queue.empty()) {
    HeldPublish held = std::move(queue.front());
    queue.pop_front();
    dropOne(connection, held, reason);
    mdb_slot_container_unref(&held.publishes);
  }
}

bool isChannelReply(const redisReply* reply) {
  return reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[0]->type == REDIS_REPLY_STRING &&
         reply->element[1]->type == REDIS_REPLY_STRING;
}

void onSubscriptionReply(redisAsyncContext* context, void* replyData, void* privateData) {
  // No reply: the context is going; its loss is handled where it is seen.
  if (replyData == nullptr) return;
  tidewire::handleSubscriptionReply(static_cast<mdb_data_subscription_manager_redis_t*>(privateData),
                                    static_cast<redisReply*>(replyData), contextError(context));
}

void subscriberOnSubscribed(void* user_data) {
  auto* subscriber = static_cast<mdb_data_subscriber_t*>(user_data);
  if (subscriber->on_subscribed != nullptr) subscriber->on_subscribed(subscriber->user_data);
}

// hiredis' own reply functions, as a reader it makes has them (a table of
// static storage); null when no reader could be made.
const redisReplyObjectFunctions* hiredisReplyFunctions() {
  static const redisReplyObjectFunctions* const functions = [] {
    redisReader* reader = redisReaderCreate();
    const redisReplyObjectFunctions* fn = reader != nullptr ? reader->fn : nullptr;
    if (reader != nullptr) redisReaderFree(reader);
    return fn;
  }();
  return functions;
}

// hiredis allocates room for every declared element before the first one
// arrives: "*400000000" alone would cost 3.2 GB.
void* createBoundedArray(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > MDB_REDIS_MAX_REPLY_ELEMENTS) {
    if (task->privdata != nullptr) *static_cast<int*>(task->privdata) = elements;
    return nullptr;
  }
  return hiredisReplyFunctions()->createArray(task, elements);
}

}  // namespace

namespace tidewire {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

void armAt(struct ev_loop* loop, ev_timer* timer, int64_t dueNs) {
  double delay = static_cast<double>(dueNs - steadyNs()) / 1e9;
  if (delay < 0) delay = 0;
  if (delay > 1.0) delay = 1.0;
  ev_timer_stop(loop, timer);
  ev_timer_set(timer, delay, 0.0);
  ev_timer_start(loop, timer);
}

void handleSubscriptionReply(mdb_data_subscription_manager_redis_t* manager, const redisReply* reply,
                             const char* contextError) {
  if (manager->terminating) return;
  if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
    mdb_error_callback(manager->error_callback, manager->user_data, -2, "Error: %s",
                       reply != nullptr ? reply->str : contextError);
    return;
  }
  if (!isChannelReply(reply)) {
    mdb_error_callback(manager->error_callback, manager->user_data, -2, "Error: Unexpected error");
    return;
  }
  const char* kind = reply->element[0]->str;
  const char* name = reply->element[1]->str;
  const bool message = std::strcmp(kind, "message") == 0;
  if (!message && std::strcmp(kind, "subscribe") != 0) return;
  if (message && reply->element[2]->type != REDIS_REPLY_STRING) return;
  for (auto* entry : manager->entries) {
    // A callback may unsubscribe entries; the table is read afresh each turn.
    if (entry == nullptr || std::strcmp(entry->channel_name, name) != 0) continue;
    if (message) {
      entry->on_message(reinterpret_cast<const uint8_t*>(reply->element[2]->str), reply->element[2]->len,
                        entry->user_data);
    } else {
      entry->on_subscribed(entry->user_data);
    }
  }
}

bool renameDataChannel(mdb_data_channel_t* channel, const char* topic, const char* data_channel_id) {
  char* name = mdb_data_redis_topic_create(topic, data_channel_id);
  if (name == nullptr) return false;
  std::free(channel->channel_name);
  channel->channel_name = name;
  return true;
}

void boundReplies(redisReader* reader, int* refused) {
  static redisReplyObjectFunctions* const bounded = [] {
    const redisReplyObjectFunctions* own = hiredisReplyFunctions();
    if (own == nullptr) return static_cast<redisReplyObjectFunctions*>(nullptr);
    static redisReplyObjectFunctions functions = *own;
    functions.createArray = createBoundedArray;
    return &functions;
  }();
  if (reader == nullptr || bounded == nullptr) return;
  reader->fn = bounded;
  reader->privdata = refused;
}

void deliverToSubscriber(const uint8_t* bytes, size_t length, void* data) {
  auto* subscriber = static_cast<mdb_data_subscriber_t*>(data);
  mdb_message_t view;
  // Shorter than the header: no time stamp to show, nothing to deliver.
  if (!packed_message_to_message_view(&view, bytes, length)) return;
  subscriber->on_message(&view, subscriber->user_data);
}

}  // namespace tidewire

extern "C" {

mdb_data_connection_t* mdb_data_connection_create(struct ev_loop* loop, mdb_error_callback_t error_callback,
                                                  void* user_data) {
  auto* connection = static_cast<mdb_data_connection_t*>(std::calloc(1, sizeof(mdb_data_connection_t)));
  if (connection == nullptr) return nullptr;
  connection->error_callback = error_callback;
  connection->user_data = user_data;
  connection->loop = loop;
  ev_timer_init(&connection->watch, onWatch, 0.0, 0.0);
  connection->watch.data = connection;
  ev_prepare_init(&connection->flush, onFlush);
  connection->flush.data = connection;
  ev_prepare_start(loop, &connection->flush);
  mdb_data_subscription_manager_redis_init(&connection->manager, nullptr, error_callback, user_data);
  connection->held = new (std::nothrow) mdb_held_publishes;
  if (connection->held == nullptr) {
    mdb_data_connection_destroy(&connection);
    return nullptr;
  }
  // At a boot redis or its credentials may come after us: wait for them.
  if (!obtainLogin(&connection->login_user, &connection->login_password)) {
    connection->reread_login = 1;
    startWithoutRedis(connection, "no readable redis credentials");
  } else if (!openContexts(connection)) {
    startWithoutRedis(connection, connection->reason_text);
  }
  return connection;
}

void mdb_data_connection_disconnect(mdb_data_connection_t** connection, mdb_data_on_disconnected_t on_disconnected,
                                    void* user_data) {
  if (connection == nullptr || *connection == nullptr) return;
  mdb_data_connection_t* c = *connection;
  *connection = nullptr;
  c->on_disconnected = on_disconnected;
  c->on_disconnected_user_data = user_data;
  mdb_data_subscription_manager_redis_terminate(&c->manager);
  // What redis takes now still goes; what it does not is not waited for.
  serveHeld(c);
  dropHeld(c, closingReason);
  endSpell(c);
  if (c->publish_disconnected && c->subscribe_disconnected) {
    finishDisconnect(c);
    return;
  }
  c->disconnect_requested = 1;
  armWriteWatchers(c);
  // Between a loss and the next login nothing of the caller's is worth
  // waiting for.
  if (c->outage) {
    loseRedis(c, nullptr, "the connection is closing");
    return;
  }
  // Either call may end in the disconnect callback at once; the other context
  // is read before that can free the record. A redis that does not answer
  // is dropped when the replies are overdue, by the closing's shorter
  // deadline.
  armWatch(c);
  redisAsyncContext* subscribeContext = c->subscribe_context;
  redisAsyncContext* publishContext = c->publish_context;
  if (publishContext != nullptr) redisAsyncDisconnect(publishContext);
  if (subscribeContext != nullptr) redisAsyncDisconnect(subscribeContext);
}

void mdb_data_connection_destroy(mdb_data_connection_t** connection) {
  if (connection == nullptr || *connection == nullptr) return;
  mdb_data_connection_t* c = *connection;
  mdb_data_subscription_manager_redis_terminate(&c->manager);
  ev_timer_stop(c->loop, &c->watch);
  ev_prepare_stop(c->loop, &c->flush);
  // Freeing runs the disconnect callback of a connected context; nothing of
  // it may reach the record or the caller any more.
  c->disconnect_requested = 0;
  c->error_callback = nullptr;
  c->on_outage = nullptr;
  c->on_reconnected = nullptr;
  c->dropping = 1;
  if (c->held != nullptr) {
    dropHeld(c, closingReason);
    endSpell(c);
  }
  delete c->held;
  c->held = nullptr;
  freeContexts(c);
  for (auto*& entry : c->manager.entries) {
    if (entry == nullptr) continue;
    std::free(entry->channel_name);
    std::free(entry);
    entry = nullptr;
  }
  freeLogin(c->login_user, c->login_password);
  std::free(c->command);
  std::free(c);
  *connection = nullptr;
}

char* mdb_data_redis_topic_create(const char* topic, const char* data_channel_id) {
  if (topic == nullptr || data_channel_id == nullptr) return nullptr;
  const int length = std::snprintf(nullptr, 0, "%s:%s:%s", topicPrefix, topic, data_channel_id);
  if (length < 0) return nullptr;
  char* name = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (name != nullptr) std::snprintf(name, static_cast<size_t>(length) + 1, "%s:%s:%s", topicPrefix, topic, data_channel_id);
  return name;
}

mdb_data_channel_t* mdb_data_channel_create(mdb_data_connection_t* connection, const char* topic, const char*,
                                            const char* data_channel_id) {
  auto* channel = static_cast<mdb_data_channel_t*>(std::calloc(1, sizeof(mdb_data_channel_t)));
  if (channel == nullptr) return nullptr;
  channel->connection = connection;
  channel->channel_name = mdb_data_redis_topic_create(topic, data_channel_id);
  channel->publishes = mdb_slot_container_create();
  if (channel->channel_name == nullptr || channel->publishes == nullptr) mdb_data_channel_destroy(&channel);
  return channel;
}

void mdb_data_channel_destroy(mdb_data_channel_t** channel) {
  if (channel == nullptr || *channel == nullptr) return;
  std::free((*channel)->channel_name);
  // Replies still on their way find their slot gone and call nobody.
  mdb_slot_container_clear((*channel)->publishes);
  mdb_slot_container_unref(&(*channel)->publishes);
  std::free(*channel);
  *channel = nullptr;
}

int mdb_data_channel_publish(mdb_data_channel_t* channel, const uint8_t* packed, size_t packed_length,
                             mdb_data_on_published_t callback, void* user_data, mdb_slot_destroy_t destroy) {
  if (channel == nullptr || packed == nullptr) return 0;
  mdb_slot_t* slot = mdb_slot_create(reinterpret_cast<mdb_slot_callback_t>(callback), user_data, destroy);
  if (slot == nullptr) return 0;
  if (mdb_slot_container_insert(channel->publishes, slot) == nullptr) {
    // Refused by a full container: the slot stays ours to free.
    mdb_slot_destroy(&slot);
    return 0;
  }
  mdb_data_connection_t* connection = channel->connection;
  // redis away: refused at once, nothing waits for it.
  if (connection->publish_context == nullptr) {
    mdb_slot_container_erase(channel->publishes, slot);
    return 0;
  }
  if (connection->held->queue.empty() && takesPublishes(connection)) {
    if (!sendPublish(channel, slot->serial, packed, packed_length)) {
      mdb_slot_container_erase(channel->publishes, slot);
      return 0;
    }
    endSpell(connection);
    return 1;
  }
  // Behind those that wait already, until redis takes publishes again.
  try {
    connection->held->queue.push_back(HeldPublish{channel, channel->publishes, slot->serial, steadyNs(),
                                                  std::string(reinterpret_cast<const char*>(packed), packed_length)});
  } catch (const std::bad_alloc&) {
    mdb_slot_container_erase(channel->publishes, slot);
    return 0;
  }
  mdb_slot_container_ref(channel->publishes);
  if (!ev_is_active(&connection->watch)) armWatch(connection);
  serveHeld(connection);
  return 1;
}

int mdb_data_subscription_manager_redis_init(mdb_data_subscription_manager_redis_t* manager,
                                             struct redisAsyncContext* context, mdb_error_callback_t error_callback,
                                             void* user_data) {
  std::memset(manager, 0, sizeof *manager);
  manager->context = context;
  manager->error_callback = error_callback;
  manager->user_data = user_data;
  return 1;
}

int mdb_data_subscription_manager_redis_terminate(mdb_data_subscription_manager_redis_t* manager) {
  manager->terminating = 1;
  return 1;
}

mdb_data_subscription_entry_t* mdb_data_subscription_manager_redis_subscribe(
    mdb_data_subscription_manager_redis_t* manager, const char* channel_name, mdb_data_on_message_t on_message,
    mdb_data_on_subscribed_t on_subscribed, void* user_data) {
  if (manager == nullptr || channel_name == nullptr || on_message == nullptr || on_subscribed == nullptr) {
    return nullptr;
  }
  int sharing = 0;
  mdb_data_subscription_entry_t** free = nullptr;
  for (auto*& entry : manager->entries) {
    if (entry == nullptr) {
      if (free == nullptr) free = &entry;
    } else if (std::strcmp(entry->channel_name, channel_name) == 0) {
      ++sharing;
    }
  }
  if (free == nullptr) return nullptr;
  auto* entry = static_cast<mdb_data_subscription_entry_t*>(std::calloc(1, sizeof(mdb_data_subscription_entry_t)));
  if (entry == nullptr) return nullptr;
  entry->channel_name = strdup(channel_name);
  entry->on_message = on_message;
  entry->on_subscribed = on_subscribed;
  entry->user_data = user_data;
  if (entry->channel_name == nullptr) {
    std::free(entry);
    return nullptr;
  }
  // Without a context redis is away (or the connection is closing): the
  // entry waits, and the reconnection subscribes it with the others.
  const bool refused = manager->context == nullptr
                           ? manager->terminating != 0
                           : sharing == 0 && redisAsyncCommand(manager->context, onSubscriptionReply, manager,
                                                               "SUBSCRIBE  %s", channel_name) != REDIS_OK;
  if (refused) {
    std::free(entry->channel_name);
    std::free(entry);
    return nullptr;
  }
  *free = entry;
  if (sharing > 0 && manager->context != nullptr) on_subscribed(user_data);
  return entry;
}

int mdb_data_subscription_manager_redis_unsubscribe(mdb_data_subscription_manager_redis_t* manager,
                                                    mdb_data_subscription_entry_t* entry) {
  if (manager == nullptr || entry == nullptr) return 0;
  int sharing = 0;
  for (auto*& other : manager->entries) {
    if (other == entry) {
      other = nullptr;
    } else if (other != nullptr && std::strcmp(other->channel_name, entry->channel_name) == 0) {
      ++sharing;
    }
  }
  if (sharing == 0 && manager->context != nullptr) {
    redisAsyncCommand(manager->context, nullptr, nullptr, "UNSUBSCRIBE  %s", entry->channel_name);
  }
  std::free(entry->channel_name);
  std::free(entry);
  return 1;
}

mdb_data_subscriber_t* mdb_data_subscriber_create(mdb_data_connection_t* connection, const char* topic, const char*,
                                                  const char* data_channel_id,
                                                  mdb_data_subscriber_on_message_t on_message,
                                                  mdb_data_on_subscribed_t on_subscribed, void* user_data) {
  if (connection == nullptr || on_message == nullptr) return nullptr;
  auto* subscriber = static_cast<mdb_data_subscriber_t*>(std::calloc(1, sizeof(mdb_data_subscriber_t)));
  if (subscriber == nullptr) return nullptr;
  subscriber->connection = connection;
  subscriber->on_message = on_message;
  subscriber->on_subscribed = on_subscribed;
  subscriber->user_data = user_data;
  char* name = mdb_data_redis_topic_create(topic, data_channel_id);
  if (name != nullptr) {
    subscriber->entry = mdb_data_subscription_manager_redis_subscribe(&connection->manager, name, tidewire::deliverToSubscriber,
                                                                      subscriberOnSubscribed, subscriber);
  }
  std::free(name);
  if (subscriber->entry == nullptr) {
    std::free(subscriber);
    return nullptr;
  }
  return subscriber;
}

void mdb_data_subscriber_destroy(mdb_data_subscriber_t** subscriber) {
  if (subscriber == nullptr || *subscriber == nullptr) return;
  mdb_data_subscription_manager_redis_unsubscribe(&(*subscriber)->connection->manager, (*subscriber)->entry);
  std::free(*subscriber);
  *subscriber = nullptr;
}

void pack_message(uint8_t* destination, const mdb_timestamp_t* timestamp, const uint8_t* payload, size_t length) {
  std::memcpy(destination, &timestamp->tv_sec, sizeof(int32_t));
  std::memcpy(destination + 4, &timestamp->tv_nsec, sizeof(int32_t));
  if (length > 0) std::memcpy(destination + 8, payload, length);
}

size_t get_packed_message_size(size_t length) { return length + 8; }

int packed_message_to_message_view(mdb_message_t* view, const uint8_t* packed, size_t packed_length) {
  if (view == nullptr || packed == nullptr || packed_length < 8) return 0;
  view->timestamp = reinterpret_cast<const mdb_timestamp_t*>(packed);
  view->payload.size = packed_length - 8;
  view->payload.data = packed + 8;
  return 1;
}

}  // extern "C"
