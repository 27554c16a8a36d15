// What the owner of a video channel needs to know of its stream: rotation,
// resolution and mirroring, kept current by following the device's
// configuration-change events.
//
//   std::unique_ptr<ovk::StreamObserver> observer = ovk::StreamObserverFactory().makeStreamObserver(1);
//   observer->getRotation();  // degrees
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ovk/Resolution.h"
#include "ovk/event/SubscriptionAdapter.h"
#include "ovk/stream/StreamObserverInterface.h"
#include "platform/ovparameter/ovparameter.h"

namespace ovk {

// Reads the channel's parameters once, then follows "configuration_changes"
// events of that channel. Getters may be called from any thread.
class VideoStreamObserver : public StreamObserver {
 public:
  // channel counts from 1. Throws std::invalid_argument or std::out_of_range
  // when the rotation parameter is not a number.
  explicit VideoStreamObserver(int channel);
  ~VideoStreamObserver() override;
  VideoStreamObserver(const VideoStreamObserver&) = delete;
  VideoStreamObserver& operator=(const VideoStreamObserver&) = delete;

  int getRotation() const override { return rotation_.load(); }
  Resolution getResolution() const override;
  bool isMirrored() const override { return mirrored_.load(); }

  void updateCurrentStreamState();
  // One change: "Rotation=90" as change and an id naming "Channel/<n>".
  void onConfigChange(const std::string& change, const std::string& id);

 private:
  void onConfigurationChangedEvent(OVEvent* event);
  bool readParameter(const std::string& name, std::string& value) const;
  void setResolution(const Resolution& resolution);

  const int channel_;
  std::atomic<int> rotation_{0};
  mutable std::mutex resolutionMutex_;
  Resolution resolution_{1920, 1080};  // guarded by resolutionMutex_
  std::atomic<bool> mirrored_{false};
  Event::SubscriptionAdapter subscriptions_;
  unsigned int subscriptionId_ = 0;
  OVParameter* parameters_;
};

}  // namespace ovk
