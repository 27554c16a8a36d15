// Publishes the alarm state of the motion-in-area and object-in-area
// scenarios on the metadata broker: one state per analyzed scene while some
// object raises the alarm, then one all-clear. Nothing goes out for a
// channel until the broker has started it (a consumer subscribed).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "events/broker/MessageBroker.h"

namespace scw {

class MessageBrokerChannelAdapter : public MessageReceiver {
 public:
  static const char* const motionInAreaTopic;  // "com.orvane.scw.motion_in_area"
  static const char* const objectInAreaTopic;  // "com.orvane.scw.object_in_area"
  static const char* const channelSource;      // "orvane/scw"

  MessageBrokerChannelAdapter();
  ~MessageBrokerChannelAdapter() override;

  void receive(std::shared_ptr<Message> message) override;

  const MessageBroker& getBroker() const { return *broker_; }

  void updateActiveScenarios(const Configuration& configuration);
  void handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message);
  void handleAnalyzedSceneMessage(const std::shared_ptr<AnalyzedSceneMessage>& message);
  // refresh: publish the state even when it did not change (an all-clear
  // without an alarm before it).
  void publishMotionInAreaAlarmState(unsigned scenario, unsigned device, unsigned long long timestamp,
                                     const std::vector<AnalyzedSceneObject>& objects, bool refresh = false);
  void publishObjectInAreaAlarmState(unsigned scenario, unsigned device, unsigned long long timestamp,
                                     const std::vector<AnalyzedSceneObject>& objects, bool refresh = false);

 private:
  enum Kind { MotionInArea = 0, ObjectInArea = 1 };

  std::map<int, int> activeScenarios_;  // scenario id to kind
  std::set<int> objectInAreaAlarming_;
  std::set<int> motionInAreaAlarming_;
  // After redis came back every scenario's state goes out once, alarm or
  // all-clear, for what was lost meanwhile.
  unsigned seenReconnections_ = 0;
  std::set<int> refreshDue_;
  std::atomic<bool> motionInAreaStarted_{false};
  std::atomic<bool> objectInAreaStarted_{false};
  // Destroyed in reverse: the producers before the broker's connection.
  std::unique_ptr<MessageBroker> broker_;
  std::unique_ptr<MessageProducer> motionInAreaProducer_;
  std::unique_ptr<MessageProducer> objectInAreaProducer_;
};

}  // namespace scw
