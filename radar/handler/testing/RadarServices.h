// The D-Bus services the radar-video fusion reads, for a whole test program
// (the radar-status client is process-wide): a private bus with the radar
// status, optics and SNR stand-ins, and a GLib loop thread that follows
// their changes.
//
//   auto* services = static_cast<radar_scenes::Services*>(
//       ::testing::AddGlobalTestEnvironment(new radar_scenes::Services));
//   services->setRadar(true, "road");  // returns once the client sees it
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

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
    radar = propertyservices::PropertyService::startRadar(*bus, {"--string", "RadarProfile=area"});
    optics = sceneservices::SceneService::startOptics(*bus, "day");
    snr = sceneservices::SceneService::startSnr(*bus);
    loop = g_main_loop_new(nullptr, FALSE);
    scw::Dbus::RadarStatus::init();
    loopThread = std::thread([this] { g_main_loop_run(loop); });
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
    while (scw::Dbus::RadarStatus::getIsEnabled() != enabled ||
           scw::Dbus::RadarStatus::getRadarProfile() != profile) {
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
