// The statistics service "com.orvane.TrackmergeIDD1" on the system bus: its
// one method hands out the fusion statistics and resets them.
//
//   auto idd = std::make_shared<IDDAdapter>();  // throws when the name cannot be had
//   ...
//   idd.reset();  // before the statistics record goes, at the end of main
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/tracking/dbus/TrackmergeIDD1_adaptor.h"

namespace trackmerge {

class IDDApiObject : public sdbus::AdaptorInterfaces<com::orvane::TrackmergeIDD1_adaptor> {
 public:
  IDDApiObject(sdbus::IConnection& connection, std::string objectPath);
  ~IDDApiObject();

  std::string SummarizeAndReset(const bool& includeEverything) override;
};

// Owns the service's connection and the thread that serves it; ignores every
// bus message and is never started.
class IDDAdapter : public MessageReceiver {
 public:
  IDDAdapter();
  ~IDDAdapter() override;
  void receive(const std::shared_ptr<Message>&) override {}

 private:
  std::unique_ptr<sdbus::IConnection> connection;
  std::thread thread;
};

}  // namespace trackmerge
