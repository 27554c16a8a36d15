// Test support: the optics (day/night) and video-processing (SNR blocks)
// stand-in services on a private bus, and their control calls. Each call
// returns once the service replied.
//
//   regionalsettings::PrivateBus bus;
//   auto optics = sceneservices::SceneService::startOptics(bus, "night");
//   optics->setStuck(true);
//   EXPECT_EQ(optics->callCount(), 1u);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/regionalsettings/PrivateBus.h"

namespace sceneservices {

class SceneService {
 public:
  static std::unique_ptr<SceneService> startOptics(const regionalsettings::PrivateBus& bus,
                                                   const std::string& text = "day");
  static std::unique_ptr<SceneService> startSnr(const regionalsettings::PrivateBus& bus,
                                                const std::vector<double>& values = {});

  void setText(const std::string& text) const;
  // A shorter array than the grid is allowed.
  void setValues(const std::vector<double>& values) const;
  // The call fails with this D-Bus error name ("" for none).
  void setError(const std::string& errorName) const;
  // Calls are never answered.
  void setStuck(bool stuck) const;
  // Day/night calls or "SNRBlock" reads received so far.
  uint32_t callCount() const;

 private:
  SceneService(std::unique_ptr<regionalsettings::ChildProcess> process, std::string address, const char* name,
               const char* path);
  std::unique_ptr<regionalsettings::ChildProcess> process_;
  std::string address_;
  const char* name_;
  const char* path_;
};

}  // namespace sceneservices
