/*
 * Turns the scenes of a fused-scene message into plug-in calls and bus messages. receive ignores
 * other messages and passes the scenes on one at a time; onFusedScene then gives each plug-in its
 * own view of the scene. Events that a plug-in dispatches during its call are handed to the bus
 * before the scene's ViewModelMessage.
 */
#include "overlay/receivers/PluginAdapter.h"

#include "app/bus/Channel.h"
#include "app/messages/CoreMessages.h"

namespace scw {

const std::string ViewModelMessage::type = "ViewModelMessage";
const std::string EventMessage::type = "EventMessage";

ViewModel::ViewModel(const FusedScene& scene)
    : deviceNbr(scene.deviceNbr), timestamp(scene.timestamp), deletedObjectIds(scene.deletedObjectIds) {
  for (const FusedObject& fused : scene.objects) {
    // Filled by position, so this order must match the fields of ViewModel::Object; swapping speed
    // and distance, both optional doubles there, would still compile.
    objects.push_back({fused.id, fused.timestamp, fused.velocity, fused.polygon, fused.speed, fused.distance,
                       fused.tags, fused.confident, fused.classScores, fused.confirmedMotion, fused.realWorldHeight});
  }
}

void ViewModel::update(const ViewModel&) {}

void EventDispatcherImpl::dispatchEvent(const ScenarioPluginEvent& event) {
  Channel::sendMessage(std::make_shared<EventMessage>(event));
}

PluginAdapter::PluginAdapter() : MessageReceiver("PluginAdapter") {}

void PluginAdapter::receive(std::shared_ptr<Message> message) {
  const auto* fused = dynamic_cast<const FusedSceneMessage*>(message.get());
  if (fused == nullptr) return;
  for (const FusedScene& scene : fused->getScenes()) onFusedScene(scene);
}

void PluginAdapter::onFusedScene(const FusedScene& scene) {
  for (const auto& plugin : plugins_) {
    const ViewModel view(scene);
    EventDispatcherImpl dispatcher;
    plugin->processViewModel(view, dispatcher);
    plugin->commit();
  }
  Channel::sendMessage(std::make_shared<ViewModelMessage>());
}

}  // namespace scw
