// Received messages: bytes from the redis socket, parsed by hiredis' reader
// with the client's bounded reply functions into replies and handed to the
// subscription manager, whose entries turn them into message views (two
// subscribers share the channel name).
#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <cstdlib>
#include <cstring>

#include "mdb/data.h"

namespace {

// Reads every byte of the view, so that a view past the message shows.
void onMessage(const mdb_message_t* message, void* data) {
  volatile uint8_t sum = 0;
  sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(message->timestamp->tv_sec));
  for (size_t i = 0; i < message->payload.size; ++i) sum = static_cast<uint8_t>(sum + message->payload.data[i]);
  ++*static_cast<int*>(data);
}

void onSubscribed(void*) {}
void onError(const mdb_error_t*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mdb_data_subscription_manager_redis_t manager;
  mdb_data_subscription_manager_redis_init(&manager, nullptr, onError, nullptr);
  int delivered = 0;
  mdb_data_subscriber_t subscribers[2];
  mdb_data_subscription_entry_t entries[2];
  char name[] = "orvane_metadata:v1:t:1";
  for (int i = 0; i < 2; ++i) {
    subscribers[i] = {nullptr, onMessage, onSubscribed, &delivered, &entries[i]};
    entries[i] = {name, tidewire::deliverToSubscriber, onSubscribed, &subscribers[i]};
    manager.entries[i] = &entries[i];
  }
  redisReader* reader = redisReaderCreate();
  if (reader == nullptr) return 0;
  int refused = 0;
  tidewire::boundReplies(reader, &refused);
  if (redisReaderFeed(reader, reinterpret_cast<const char*>(data), size) == REDIS_OK) {
    void* reply = nullptr;
    while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
      tidewire::handleSubscriptionReply(&manager, static_cast<redisReply*>(reply), "fuzzed");
      freeReplyObject(reply);
      reply = nullptr;
    }
  }
  redisReaderFree(reader);
  return 0;
}
