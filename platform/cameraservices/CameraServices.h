// Test support: the camera-services stand-in on a private bus and its
// controls. Each control returns once the stand-in replied, so any signal it
// emitted is already on the bus.
//
//   privatebus::PrivateBus bus;
//   cameraservices::Standin services(bus, {"--rotation", "1=0", "--flag", "selected_metadata=1"});
//   services.setRotation(1, 90);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/privatebus/PrivateBus.h"

namespace cameraservices {

class Standin {
 public:
  Standin(const privatebus::PrivateBus& bus, const std::vector<std::string>& options);

  void setRotation(int channel, int degrees) const;
  void removeChannel(int channel) const;
  void setFlag(const std::string& name, bool enabled) const;
  void emitFeaturesSet(const std::vector<std::string>& names) const;
  // An error name for the flag service's Get; "" for none.
  void failGet(const std::string& errorName) const;
  // Holding leaves every later Get unanswered until released.
  void holdGet(bool hold) const;
  void setUnitState(const std::string& activeState, const std::string& subState) const;
  // The next line the stand-in printed ("held" for a held Get).
  std::string readLine() { return process_->readLine(); }

 private:
  std::string address_;
  std::unique_ptr<privatebus::ChildProcess> process_;
};

}  // namespace cameraservices
