// Upgraders bring a stored configuration (or data) text to the current
// form, in place, with a parse of the stored configuration as reference.
//
//   CompositeUpgrader upgrader;
//   upgrader.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
//   upgrader.upgrade(text, firstParse.configuration);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/Configuration.h"

namespace scw {

class ConfigUpgrader {
 public:
  virtual ~ConfigUpgrader() = default;
  virtual void upgrade(std::string& text, const Configuration& reference) = 0;
};

// Applies its upgraders in the order they were added.
class CompositeUpgrader : public ConfigUpgrader {
 public:
  void addUpgrader(std::unique_ptr<ConfigUpgrader> upgrader) { upgraders_.push_back(std::move(upgrader)); }
  void upgrade(std::string& text, const Configuration& reference) override {
    for (const auto& upgrader : upgraders_) upgrader->upgrade(text, reference);
  }

 private:
  std::vector<std::unique_ptr<ConfigUpgrader>> upgraders_;
};

// The rotation and lens upgraders; each leaves a text that needs nothing as it is.
class PerspectiveRotationUpgrader : public ConfigUpgrader {
 public:
  void upgrade(std::string&, const Configuration&) override {}
};

class ScenarioRotationUpgrader : public ConfigUpgrader {
 public:
  void upgrade(std::string&, const Configuration&) override {}
};

class NoFisheyeToFisheyeUpgrader : public ConfigUpgrader {
 public:
  explicit NoFisheyeToFisheyeUpgrader(bool timeInAreaEnabled) : timeInAreaEnabled_(timeInAreaEnabled) {}
  void upgrade(std::string&, const Configuration&) override {}

 private:
  [[maybe_unused]] bool timeInAreaEnabled_;
};

}  // namespace scw
