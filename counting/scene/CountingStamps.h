// Which of a counting scenario's changes its counts were counted under.
//
// A counting scene carries, for each scenario, the stamp the scenario had
// when the scene was counted; whoever answers counts keeps the stamp the
// scenario has now and takes only scenes that carry it. A stamp is the
// configuration that last added the scenario, moved it to another device,
// changed its kind or its line or area, and the latest reset of its counts
// since (0: none). Each of those numbers is made once, with its message, and
// never again in the process (NewConfigurationMessage::getNumber,
// ResetAccumulatedCountsMessage::getNumber), so a stamp once left never comes
// back, also for a scenario removed and added again.
//
// The scenario engine and the counting methods each keep a CountingStamps
// and feed it the configurations and resets as the bus hands them on: they
// see them in the same order, so they hold the same stamps.
//
//   stamps.configure(message.getConfiguration(), message.getNumber());
//   stamps.reset(reset.getScenarioId(), reset.getNumber());
//   if (scene.getStamp(id) == stamps.of(id)) take(scene);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/Configuration.h"

namespace scw {

struct CountingStamp {
  std::uint64_t configuration = 0;
  std::uint64_t reset = 0;
};

inline bool operator==(const CountingStamp& a, const CountingStamp& b) {
  return a.configuration == b.configuration && a.reset == b.reset;
}
inline bool operator!=(const CountingStamp& a, const CountingStamp& b) {
  return !(a == b);
}

class CountingStamps {
 public:
  // The crossline counting and occupancy scenarios of the configuration,
  // running or stored on an inactive camera. One that the previous
  // configuration did not hold, or held on another device, of another kind
  // or with another line (direction included) or area, is counted under
  // `number` from now on; one whose camera was switched off or on, or that
  // changed otherwise, keeps its stamp, reset included. The stamps of the
  // scenarios it does not hold go.
  void configure(const Configuration& configuration, std::uint64_t number);
  // A reset of the counts of a crossline counting scenario the latest
  // configuration holds; for any other id nothing changes.
  void reset(int scenarioId, std::uint64_t number);
  // A configuration has been taken: until then no stamp is known.
  bool configured() const { return configured_; }
  // The scenario's stamp now; none for one the latest configuration does
  // not hold.
  std::optional<CountingStamp> of(int scenarioId) const;

 private:
  // What a change of makes the counts another scenario's.
  struct Shape {
    ConfigScenarioUtility::Type kind;
    int device;  // the first of its devices, -1 for none
    std::vector<Config::VertexList> geometry;
    std::string direction;
    bool operator==(const Shape& other) const {
      return kind == other.kind && device == other.device && geometry == other.geometry &&
             direction == other.direction;
    }
  };
  struct Held {
    Shape shape;
    CountingStamp stamp;
  };
  static void addShapes(const Config::Scenarios& scenarios, std::map<int, Shape>& shapes);

  std::map<int, Held> held_;
  bool configured_ = false;
};

}  // namespace scw
