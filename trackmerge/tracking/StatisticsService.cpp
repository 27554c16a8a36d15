/*
 * Serves the fusion statistics over D-Bus from a thread of its own. The adapter claims the bus
 * name and starts the thread, which creates the bus object and runs the event loop until the
 * adapter is destroyed.
 */
#include "trackmerge/tracking/StatisticsService.h"

#include <system_error>
#include <utility>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

namespace {

const char* const kServiceName = "com.orvane.TrackmergeIDD1";
const char* const kObjectPath = "/com/orvane/TrackmergeIDD1";

}  // namespace

IDDApiObject::IDDApiObject(sdbus::IConnection& connection, std::string objectPath)
    : AdaptorInterfaces(connection, std::move(objectPath)) {
  // Registered last and unregistered first, so no call reaches a partly built object.
  registerAdaptor();
}

IDDApiObject::~IDDApiObject() { unregisterAdaptor(); }

std::string IDDApiObject::SummarizeAndReset(const bool& includeEverything) {
  return FusionStatistics::instance().summarizeAndReset(includeEverything);
}

IDDAdapter::IDDAdapter() : connection(sdbus::createSystemBusConnection(kServiceName)) {
  // The record exists before the service that reads it, so it also
  // outlives it.
  FusionStatistics::instance();
  thread = std::thread([this] {
    try {
      IDDApiObject object(*connection, kObjectPath);
      connection->enterEventLoop();
    } catch (const std::exception& error) {
      ovk::log::write(LOG_ERR, "IDDAdapter dbus thread failed: %s\n", error.what());
    }
  });
}

IDDAdapter::~IDDAdapter() {
  try {
    // The loop must end before the join, which would otherwise wait forever; the connection goes
    // last, as the thread uses it.
    connection->leaveEventLoop();
    thread.join();
  } catch (const sdbus::Error& error) {
    ovk::log::write(LOG_ERR, "Could not stop IDDAdapter because %s\n", error.what());
  } catch (const std::system_error& error) {
    ovk::log::write(LOG_ERR, "Could not join IDDAdapter because  %s\n", error.what());
  }
  connection.reset();
}

}  // namespace trackmerge
