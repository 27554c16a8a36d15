// A debugging aid: one XML-like line per analysed scene of the device's
// single scenario, listing the alarming (or loitering) objects with their
// boxes, in "analyzed_scenes.xml".
//
//   <scene><frame time="0"><object confidence="0.8" label="human" is_alarming="true"  id="3">
//   <box height="0.2" width="0.1" x="0.1" y="0.2" /></object></frame></scene>   (one line)
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "counting/scene/AnalyzedScene.h"

namespace scw {

class AnalyzedSceneSerializer {
 public:
  void setFirstTimestampIfNotSet(const std::chrono::nanoseconds& timestamp);
  // One line for the objects of a scene at timestamp (microseconds); the first
  // scene serialised is time 0.
  std::string serialize(long long timestamp, const std::vector<AnalyzedSceneObject>& objects);

 private:
  long long firstTimestamp_ = 0;  // nanoseconds
  bool firstTimestampSet_ = false;
};

// Receiver "SerializerChannelAdapter": appends the line of each
// AnalyzedSceneMessage with exactly one scenario to the file.
class SerializerChannelAdapter : public MessageReceiver {
 public:
  // A system path, moved under DEVICE_ROOT; truncated at once.
  explicit SerializerChannelAdapter(const std::string& path);
  void receive(std::shared_ptr<Message> message) override;
  void handleAnalyzedSceneMessage(const AnalyzedSceneMessage& message);

 private:
  AnalyzedSceneSerializer serializer_;
  std::ofstream out_;
};

}  // namespace scw
