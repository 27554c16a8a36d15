// The persistent states of counting scenarios on their way through a
// reconfiguration. A state goes on only to the scenario with its id on the
// same device; every other state is destroyed as soon as it is taken, so its
// destructor has written its counts and released its history files before a
// new state for the same id (a scenario moved to another device) reads them.
//
//   CarriedStates<CrosslineCountingScenarioStateObject> carried(newDeviceOfEachId);
//   carried.take(deviceNbr, device.takeCrosslineCountingStates());
//   ... build, handing each scenario carried.claim(deviceNbr, id) ...
#pragma once

#include <map>
#include <optional>
#include <utility>

namespace scw {

template <typename State>
class CarriedStates {
 public:
  // newDevices: scenario id to the device the new configuration runs it on.
  explicit CarriedStates(std::map<int, int> newDevices) : newDevices_(std::move(newDevices)) {}

  void take(int deviceNbr, std::map<int, State> states) {
    for (auto& [id, state] : states) {
      const auto home = newDevices_.find(id);
      if (home == newDevices_.end() || home->second != deviceNbr) continue;
      carried_.erase(std::make_pair(deviceNbr, id));
      carried_.emplace(std::make_pair(deviceNbr, id), std::move(state));
    }
    // The states that do not go on end here, in id order.
    while (!states.empty()) states.erase(states.begin());
  }

  // The state carried for the scenario, moved out; empty when none is.
  std::optional<State> claim(int deviceNbr, int scenarioId) {
    const auto found = carried_.find(std::make_pair(deviceNbr, scenarioId));
    if (found == carried_.end()) return std::nullopt;
    std::optional<State> state(std::move(found->second));
    carried_.erase(found);
    return state;
  }

  // Destroys whatever no scenario claimed.
  void clear() {
    while (!carried_.empty()) carried_.erase(carried_.begin());
  }

 private:
  std::map<int, int> newDevices_;
  std::map<std::pair<int, int>, State> carried_;
};

}  // namespace scw
