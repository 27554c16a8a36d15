// Messages of trackmerge's bus. Every message is held in a shared pointer and
// owns its payload by value; receivers pick theirs out by dynamic type.
//
//   Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(Me), typeid(SnapshotAdapter)));
#pragma once

#include <string>
#include <typeindex>

namespace trackmerge {

// The type a receiver names itself by; dependencies are classes, not objects.
using ReceiverType = std::type_index;

// A class's name as the daemon's log lines show it: demangled, without the
// daemon's own namespace ("StartMessage", "(anonymous namespace)::Frame").
std::string className(std::type_index type);

class Message {
 public:
  virtual ~Message() = default;
};

// A request about one receiver type on one video channel.
class StartStopMessage : public Message {
 public:
  StartStopMessage(int channel, ReceiverType requester, ReceiverType target)
      : channel(channel), requester(requester), target(target) {}

  const int channel;
  const ReceiverType requester;
  const ReceiverType target;
};

// `requester` wants `target` to run on `channel`.
class StartMessage : public StartStopMessage {
 public:
  using StartStopMessage::StartStopMessage;
};

// `requester` no longer needs `target` on `channel`.
class StopMessage : public StartStopMessage {
 public:
  using StartStopMessage::StartStopMessage;
};

// Made by the dispatcher itself about every 10 s; never queued.
class TickMessage : public Message {};

}  // namespace trackmerge
