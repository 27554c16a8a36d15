// D-Bus names of the radar status and geolocation services, and the file
// names of the input libraries that are loaded at run time.
#pragma once

#include <string>

namespace scw {

namespace RadarService {
const std::string busName = "com.orvane.Radar1";
const std::string objectPath = "/com/orvane/Radar1";
const std::string interface = "com.orvane.Radar1";
const std::string propertiesInterface = "org.freedesktop.DBus.Properties";
const std::string getAllMethod = "GetAll";
const std::string enabledProperty = "Enabled";
const std::string failureStatusProperty = "FailureStatus";
const std::string radarProfileProperty = "RadarProfile";
const std::string signalMatchRule =
    "type='signal',sender='com.orvane.Radar1',path='/com/orvane/Radar1',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
}  // namespace RadarService

namespace GeoLocationService {
const std::string busName = "com.orvane.GeoLocation1";
const std::string objectPath = "/com/orvane/GeoLocation1";
const std::string interface = "com.orvane.GeoLocation1";
const std::string propertiesInterface = "org.freedesktop.DBus.Properties";
const std::string getAllMethod = "GetAll";
const std::string signalMatchRule =
    "type='signal',sender='com.orvane.GeoLocation1',path='/com/orvane/GeoLocation1',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
}  // namespace GeoLocationService

// Loaded with dlopen by file name, through the loader's search path.
const std::string videoSceneLibraryFileName = "libmovefeed.so.0";
const std::string radarSceneLibraryFileName = "libechofeed.so.0";

}  // namespace scw
