/*
 * Keeps the process-wide list of tag filters that decides which drawings are wanted, and reads the
 * visual log's configuration from JSON. Adding a filter returns the id needed to remove it.
 * Changes and lookups take the same mutex, so consumers and producers may call from different
 * threads.
 */
#include "overlay/visuallog/VisualLogConsumers.h"

#include <exception>
#include <vector>

#include "app/json/JsonNode.h"
#include "ovk/sys/Log.h"

namespace scw {

const std::string VisualLogSceneMessage::type = "VisualLogSceneMessage";

VisualLogConsumerList* VisualLogConsumerList::getInstance() {
  static VisualLogConsumerList instance;
  return &instance;
}

int VisualLogConsumerList::addConsumer(const VisualLogTagFilter& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids count upwards and are not reused after a removal, so removing an old id twice cannot hit a
  // newer consumer.
  consumers_.emplace(++lastId_, filter);
  return lastId_;
}

void VisualLogConsumerList::removeConsumer(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumers_.erase(id);
}

bool VisualLogConsumerList::isTagConsumed(const std::string& tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, filter] : consumers_) {
    if (filter.isTagNameMatched(tag)) return true;
  }
  return false;
}

VisualLogConfig VisualLogConfigParser::parse() const {
  try {
    const JsonNode root = JsonNode::fromFile(path_);
    // Local to the try block, so a failure halfway through the entries discards those already
    // added instead of mixing them with the fallback.
    VisualLogConfig config;
    config.isEnabledByDefault = root.at("isEnabledByDefault").asBool();
    for (const JsonNode& entry : root.at("activeEntries").asArray()) config.tagFilter.addMatcher(entry.asString());
    return config;
  } catch (const std::exception& error) {
    ovk::log::write(LOG_WARNING, "Unable to parse visual log config from %s: %s\n", path_.c_str(), error.what());
  }
  VisualLogConfig fallback;
  fallback.tagFilter.addMatcher("scenario.*");
  return fallback;
}

}  // namespace scw
