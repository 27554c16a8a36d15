// The D-Bus services the radar-video fusion reads, for a whole test program
// (the radar-status client is process-wide): a private bus with the radar
// status, optics and SNR stand-ins, and a GLib loop thread that follows
// their changes. The radar status comes up after its client, as on a camera
// that starts it late, so every test runs on the status read then.
//
//   auto* services = static_cast<radar_scenes::Services*>(
//       ::testing::AddGlobalTestEnvironment(new radar_scenes::Services));
//   services->setRadar(true, "road");  // returns once the client sees it
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/propertyservices/PropertyServices.h"
#include "platform/sceneservices/SceneServices.h"
#include "radar/dbus/RadarStatus.h"

namespace radar_scenes {

class Services : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = std::make_unique<regionalsettings::PrivateBus>();
    optics = sceneservices::SceneService::startOptics(*bus, "day");
    snr = sceneservices::SceneService::startSnr(*bus);
    loop = g_main_loop_new(nullptr, FALSE);
    scw::Dbus::RadarStatus::init();
    loopThread = std::thread([this] { g_main_loop_run(loop); });
    radar = propertyservices::PropertyService::startRadar(
        *bus, {"--bool", "Enabled=false", "--string", "RadarProfile=road"});
    waitFor(false, "road");
  }
  void TearDown() override {
    g_idle_add(
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    loopThread.join();
    g_main_loop_unref(loop);
  }

  void setRadar(bool enabled, const std::string& profile) const {
    radar->setBool("Enabled", enabled);
    radar->setString("RadarProfile", profile);
    waitFor(enabled, profile);
  }

  // Until the client sees the status; a failure after a generous time.
  static void waitFor(bool enabled, const std::string& profile) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scw::Dbus::RadarStatus::getIsEnabled() != enabled ||
           scw::Dbus::RadarStatus::getRadarProfile() != profile) {
      if (std::chrono::steady_clock::now() > deadline) {
        FAIL() << "the radar status client never saw " << (enabled ? "enabled" : "disabled") << " " << profile;
      }
      std::this_thread::yield();
    }
  }

  std::unique_ptr<regionalsettings::PrivateBus> bus;
  std::unique_ptr<propertyservices::PropertyService> radar;
  std::unique_ptr<sceneservices::SceneService> optics, snr;
  GMainLoop* loop = nullptr;
  std::thread loopThread;
};

}  // namespace radar_scenes
