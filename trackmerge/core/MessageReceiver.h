// The base of every receiver on trackmerge's bus, with work on demand per
// video channel: a receiver runs on a channel only while at least one
// requester wants it there, and asks its dependencies to run there too.
//
//   class SdcardOutputAdapter : public MessageReceiver {
//     std::vector<ReceiverType> dependencies() const override { return {typeid(FusionAdapter)}; }
//     void receive(const std::shared_ptr<Message>& message) override;
//   };
//
// Everything but sendStart and sendStop runs on the dispatcher thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <typeinfo>
#include <vector>

#include "trackmerge/core/Message.h"

namespace trackmerge {

class MessageReceiver;

// Told of a receiver's starts and stops on the dispatcher thread, just before
// the receiver's own onStart and onStop; what it throws leaves the dispatcher
// as the receiver's own exception would.
class ReceiverObserver {
 public:
  virtual ~ReceiverObserver() = default;
  virtual void starting(const MessageReceiver& receiver, int channel) = 0;
  virtual void stopping(const MessageReceiver& receiver, int channel) = 0;
};

class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;

  // By default the dynamic type of the object.
  virtual ReceiverType getReceiverType() const { return typeid(*this); }
  // The first requester of a channel arrived (dependencies are asked before).
  virtual void onStart(int channel);
  // The last requester of a channel left (dependencies are released before).
  virtual void onStop(int channel);
  virtual std::vector<ReceiverType> dependencies() const { return {}; }
  // Every message except start and stop requests.
  virtual void receive(const std::shared_ptr<Message>& message) = 0;

  // Called by the dispatcher with every message.
  void handleMessage(const std::shared_ptr<Message>& message);

  // Posts a request with this receiver as its own requester and target: for
  // producers that act for a consumer. Callable from any thread.
  void sendStart(int channel);
  void sendStop(int channel);

  // The channels this receiver runs on.
  std::set<int> getActiveChannels() const;

  // Tells the observer of every start and stop from now on; call before the
  // receiver is registered. The observer must outlive the receiver.
  void observeWith(ReceiverObserver* observer) { this->observer = observer; }

 private:
  void handleStartStop(const StartStopMessage& message);
  void handleStart(const StartMessage& message);
  void handleStop(const StopMessage& message);

  // A channel is started exactly while it is a key; its set is never empty
  // for long. Dispatcher thread only, hence no lock.
  std::map<int, std::set<ReceiverType>> requesters;
  ReceiverObserver* observer = nullptr;
};

// The base of the fusion receiver: dependents name this type, never the
// concrete fusion class.
class FusionAdapter : public MessageReceiver {
 public:
  ReceiverType getReceiverType() const override { return typeid(FusionAdapter); }
};

}  // namespace trackmerge
