// Who wants visual-log drawings (the process-wide consumer list), the
// visual-log configuration file, and the bus message that carries a
// producer's scene to the overlay.
//
//   int id = VisualLogConsumerList::getInstance()->addConsumer(config.tagFilter);
//   if (VisualLogConsumerList::getInstance()->isTagConsumed("scenario")) ...
//   Channel::sendMessage(std::make_shared<VisualLogSceneMessage>(builder));
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "app/bus/Message.h"
#include "overlay/visuallog/VisualLogScene.h"

namespace scw {

// Safe to use from any thread: one lock keeps the calls from overlapping.
class VisualLogConsumerList {
 public:
  static VisualLogConsumerList* getInstance();

  // Stores a copy of the filter under a new id (1, 2, ...; never reused).
  int addConsumer(const VisualLogTagFilter& filter);
  // An unknown id changes nothing.
  void removeConsumer(int id);
  bool isTagConsumed(const std::string& tag) const;

 private:
  mutable std::mutex mutex_;
  int lastId_ = 0;
  std::map<int, VisualLogTagFilter> consumers_;
};

struct VisualLogConfig {
  bool isEnabledByDefault = false;
  VisualLogTagFilter tagFilter;
};

class VisualLogConfigParser {
 public:
  explicit VisualLogConfigParser(const std::string& path) : path_(path) {}
  // Never throws: a file that cannot be read or used is logged and gives
  // off by default with the names "scenario.*".
  VisualLogConfig parse() const;

 private:
  std::string path_;
};

class VisualLogSceneMessage : public Message {
 public:
  static const std::string type;  // "VisualLogSceneMessage"

  explicit VisualLogSceneMessage(const VisualLogSceneBuilder& builder) : Message(type), builder_(builder) {}
  const VisualLogSceneBuilder& getBuilder() const { return builder_; }

 private:
  const VisualLogSceneBuilder builder_;
};

}  // namespace scw
