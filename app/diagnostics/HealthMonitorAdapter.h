// Reports the detector's health as the device event "xinternal_data" with
// the property "health": "1" when the slowest video source delivers at 4
// frames per second or less, "0" otherwise, at most once per 11 whole
// seconds of the steady clock and only while detector scenes arrive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "app/bus/MessageReceiver.h"

namespace scw {

class HealthMonitorAdapter : public MessageReceiver {
 public:
  // Declares the event; the report timer starts now.
  HealthMonitorAdapter();
  ~HealthMonitorAdapter() override;
  void receive(std::shared_ptr<Message> message) override;

 private:
  int eventId_;
  std::int64_t lastReportTime_;  // whole seconds of the steady clock
  std::map<int, float> sourceFps_;
};

}  // namespace scw
