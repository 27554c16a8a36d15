// The parser the configuration fuzz targets read with: a two-channel camera
// (the second on PTZ) with a radar and every capability on, so that every
// kind of entry is read.
#pragma once

#include "config/ConfigParser.h"

namespace scw {

inline ConfigParser makeFuzzParser() {
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot;
  for (int id : {1, 2}) {
    VideoSourceParams& source = snapshot.get<VideoCapabilities>().sources[id];
    source.isPtz = id == 2;
    source.isFisheye = false;
    source.resolutions = {{1920, 1080}, {640, 480}};
  }
  snapshot.get<RadarCapabilities>().sources[3].radarId = 3;
  snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 2;
  auto& application = snapshot.get<ApplicationCapabilities>();
  for (auto* flag : {&application.canDrawInSpecifiedResolutions, &application.supportPerspective,
                     &application.supportSubclasses, &application.supportVisualConfirmationTrails,
                     &application.isHealthMonitoringSupported, &application.supportObjectInArea,
                     &application.supportTimeInArea, &application.supportLineCrossing,
                     &application.supportCrosslineCounting, &application.supportOccupancyInArea}) {
    *flag = true;
  }
  return ConfigParser(snapshot, ClassificationConfigurationPolicy(
                                    {"human", "car", "bus", "truck", "motorcycle_bicycle", "vehicle_other"}, true, false));
}

}  // namespace scw
