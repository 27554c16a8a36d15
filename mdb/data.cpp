#include "mdb/data.h"

#include <ev.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mdb/internal.h"
#include "ovk/sys/DevicePath.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <hiredis/adapters/libev.h>
#pragma GCC diagnostic pop

namespace {

const char* const redisSocketPath = "/run/redis/redis.sock";
const char* const topicPrefix = "orvane_metadata:v1";

const char* contextError(const redisAsyncContext* context) {
  return context != nullptr && context->errstr[0] != '\0' ? context->errstr : "no reply";
}

void reportError(mdb_data_connection_t* connection, int32_t code, const char* format, const char* text) {
  mdb_error_callback(connection->error_callback, connection->user_data, code, format, text);
}

void finishDisconnect(mdb_data_connection_t* connection) {
  mdb_data_on_disconnected_t action = connection->on_disconnected;
  void* actionData = connection->on_disconnected_user_data;
  std::free(connection);
  if (action != nullptr) action(actionData);
}

// hiredis frees the context once its callback returns; it is gone for good.
void forgetContext(mdb_data_connection_t* connection, const redisAsyncContext* context) {
  if (context == connection->publish_context) {
    connection->publish_context = nullptr;
    connection->publish_disconnected = 1;
  } else {
    connection->subscribe_context = nullptr;
    connection->subscribe_disconnected = 1;
    connection->manager.context = nullptr;
  }
}

void onConnect(const redisAsyncContext* context, int status) {
  auto* connection = static_cast<mdb_data_connection_t*>(context->data);
  if (status == REDIS_OK) return;
  reportError(connection, -2, "Failed when connecting to redis: %s", contextError(context));
  // Freed without a disconnect callback.
  forgetContext(connection, context);
}

void onDisconnect(const redisAsyncContext* context, int status) {
  auto* connection = static_cast<mdb_data_connection_t*>(context->data);
  const bool publish = context == connection->publish_context;
  forgetContext(connection, context);
  if (status != REDIS_OK) {
    reportError(connection, -2,
                publish ? "Failed when disconnecting from redis (pub): %s"
                        : "Failed when disconnecting from redis (sub): %s",
                contextError(context));
  }
  if (connection->disconnect_requested && connection->publish_disconnected && connection->subscribe_disconnected) {
    finishDisconnect(connection);
  }
}

void onAuthReply(redisAsyncContext* context, void* replyData, void* privateData) {
  auto* connection = static_cast<mdb_data_connection_t*>(privateData);
  auto* reply = static_cast<redisReply*>(replyData);
  if (reply != nullptr && reply->type != REDIS_REPLY_ERROR) return;
  reportError(connection, -1, "Auth error: %s", reply != nullptr ? reply->str : contextError(context));
}

redisAsyncContext* connectContext(struct ev_loop* loop, mdb_data_connection_t* connection) {
  const std::string socket = ovk::devicePath(redisSocketPath);
  redisAsyncContext* context = redisAsyncConnectUnix(socket.c_str());
  if (context == nullptr) return nullptr;
  if (context->err != 0 || context->ev.data != nullptr || redisLibevAttach(loop, context) != REDIS_OK ||
      redisAsyncSetConnectCallback(context, onConnect) != REDIS_OK ||
      redisAsyncSetDisconnectCallback(context, onDisconnect) != REDIS_OK) {
    redisAsyncFree(context);
    return nullptr;
  }
  context->data = connection;
  return context;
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
  mdb_slot_t* slot = tidewire::findSlotBySerial(ticket->publishes, ticket->serial);
  if (slot != nullptr) {
    mdb_error_t* error = nullptr;
    if (reply == nullptr) {
      error = tidewire::newErrorf(-2, "Error, no publish reply: %s", contextError(context));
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
}

bool isChannelReply(const redisReply* reply) {
  return reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 && reply->element[0]->type == REDIS_REPLY_STRING &&
         reply->element[1]->type == REDIS_REPLY_STRING;
}

void onSubscriptionReply(redisAsyncContext* context, void* replyData, void* privateData) {
  tidewire::handleSubscriptionReply(static_cast<mdb_data_subscription_manager_redis_t*>(privateData),
                                    static_cast<redisReply*>(replyData), contextError(context));
}

void subscriberOnSubscribed(void* user_data) {
  auto* subscriber = static_cast<mdb_data_subscriber_t*>(user_data);
  if (subscriber->on_subscribed != nullptr) subscriber->on_subscribed(subscriber->user_data);
}

}  // namespace

namespace tidewire {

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
  connection->subscribe_context = connectContext(loop, connection);
  if (connection->subscribe_context != nullptr) connection->publish_context = connectContext(loop, connection);
  char* user = nullptr;
  char* password = nullptr;
  bool ok = connection->publish_context != nullptr;
  if (ok) {
    mdb_data_subscription_manager_redis_init(&connection->manager, connection->subscribe_context, error_callback,
                                             user_data);
    ok = obtainLogin(&user, &password) &&
         redisAsyncCommand(connection->publish_context, onAuthReply, connection, "AUTH %s %s", user, password) ==
             REDIS_OK &&
         redisAsyncCommand(connection->subscribe_context, onAuthReply, connection, "AUTH %s %s", user, password) ==
             REDIS_OK;
  }
  freeLogin(user, password);
  if (!ok) mdb_data_connection_destroy(&connection);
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
  if (c->publish_disconnected && c->subscribe_disconnected) {
    finishDisconnect(c);
    return;
  }
  c->disconnect_requested = 1;
  // Either call may end in the disconnect callback at once; the other context
  // is read before that can free the record.
  redisAsyncContext* subscribeContext = c->subscribe_context;
  redisAsyncContext* publishContext = c->publish_context;
  if (publishContext != nullptr) redisAsyncDisconnect(publishContext);
  if (subscribeContext != nullptr) redisAsyncDisconnect(subscribeContext);
}

void mdb_data_connection_destroy(mdb_data_connection_t** connection) {
  if (connection == nullptr || *connection == nullptr) return;
  mdb_data_connection_t* c = *connection;
  mdb_data_subscription_manager_redis_terminate(&c->manager);
  // Freeing runs the disconnect callback of a connected context; nothing of
  // it may reach the record or the caller any more.
  c->disconnect_requested = 0;
  c->error_callback = nullptr;
  if (c->publish_context != nullptr) {
    redisAsyncContext* context = c->publish_context;
    redisAsyncFree(context);
  }
  if (c->subscribe_context != nullptr) {
    redisAsyncContext* context = c->subscribe_context;
    redisAsyncFree(context);
  }
  for (auto*& entry : c->manager.entries) {
    if (entry == nullptr) continue;
    std::free(entry->channel_name);
    std::free(entry);
    entry = nullptr;
  }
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
  auto* ticket = static_cast<PublishTicket*>(std::malloc(sizeof(PublishTicket)));
  redisAsyncContext* context = channel->connection->publish_context;
  if (ticket != nullptr) {
    ticket->publishes = channel->publishes;
    ticket->serial = slot->serial;
    mdb_slot_container_ref(channel->publishes);
  }
  if (ticket == nullptr || context == nullptr ||
      redisAsyncCommand(context, onPublishReply, ticket, "PUBLISH  %s %b", channel->channel_name, packed,
                        packed_length) != REDIS_OK) {
    if (ticket != nullptr) mdb_slot_container_unref(&ticket->publishes);
    std::free(ticket);
    mdb_slot_container_erase(channel->publishes, slot);
    return 0;
  }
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
  if (sharing == 0 && (manager->context == nullptr || redisAsyncCommand(manager->context, onSubscriptionReply, manager,
                                                                         "SUBSCRIBE  %s", channel_name) != REDIS_OK)) {
    std::free(entry->channel_name);
    std::free(entry);
    return nullptr;
  }
  *free = entry;
  if (sharing > 0) on_subscribed(user_data);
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
