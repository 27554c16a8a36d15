// Upgraders bring a stored configuration (or the client data file) to the
// current form, in place, with a parse of the stored configuration as
// reference. Every upgrader that edits a text writes it back compact, with
// object members sorted by name. Failures are exceptions (the JSON library's
// parse and type errors, std::out_of_range); the caller decides what a
// failure means for the file, whose text then stays as it was.
//
//   CompositeUpgrader upgrader;
//   upgrader.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
//   upgrader.upgrade(text, firstParse.configuration);
//
// The passes of a chain share one parse of the text and write it back once:
// a large document costs one parse and, per pass the check judges, one
// serialisation, not a parse and a serialisation per pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/Configuration.h"

namespace scw {

namespace internal {
// A text the passes of a chain share, parsed when the first pass needs it
// (defined in ConfigUpgrader.cpp).
class UpgradeDocument;
}  // namespace internal

class ConfigUpgrader {
 public:
  // What a pass did to the document.
  enum class Change {
    None,       // left the text exactly as it was
    Rewritten,  // wrote it back compact and sorted, holding the same values
    Edited,     // wrote it back, possibly with other values
  };

  virtual ~ConfigUpgrader() = default;
  // The text, edited in place; unchanged when the upgrade throws.
  void upgrade(std::string& text, const Configuration& reference);
  // The same on the document a chain shares.
  virtual Change edit(internal::UpgradeDocument& document, const Configuration& reference) = 0;
};

// Applies its upgraders in the order they were added, each on the text the
// previous one left.
// With a parse-back check, a pass whose result fails it is skipped: the text
// stays as the previous pass left it. The check judges what a text holds, not
// how it is written, and the text given to upgrade passes it: a pass that
// only writes the text back compact is therefore not checked.
class CompositeUpgrader : public ConfigUpgrader {
 public:
  void addUpgrader(std::unique_ptr<ConfigUpgrader> upgrader) { upgraders_.push_back(std::move(upgrader)); }
  void setParseBackCheck(std::function<bool(const std::string& text)> parsesBack) {
    parsesBack_ = std::move(parsesBack);
  }
  Change edit(internal::UpgradeDocument& document, const Configuration& reference) override;
  // The passes the last upgrade skipped.
  const std::vector<const ConfigUpgrader*>& skippedPasses() const { return skipped_; }

 private:
  std::vector<std::unique_ptr<ConfigUpgrader>> upgraders_;
  std::function<bool(const std::string&)> parsesBack_;
  std::vector<const ConfigUpgrader*> skipped_;
};

// Brings the document to the compact, sorted form. The perspective bars stay
// as the client wrote them: the parser turns a top-down bar by its device's
// rotation on every read, so writing the turned bars back would turn them
// again at the next read.
class PerspectiveRotationUpgrader : public ConfigUpgrader {
 public:
  Change edit(internal::UpgradeDocument& document, const Configuration& reference) override;
};

// Turns the include areas, exclude areas and fences of the motion and fence
// scenarios by their device's rotation, once per device. Whether that is
// still due is kept by the member "fusion" of "data.txt"; the start-up reads
// and writes that marker, so that it is written only after the turned
// configuration is stored.
class ScenarioRotationUpgrader : public ConfigUpgrader {
 public:
  explicit ScenarioRotationUpgrader(bool rotationDue) : rotationDue_(rotationDue) {}
  // Leaves the text exactly as it is unless the rotation is due.
  Change edit(internal::UpgradeDocument& document, const Configuration& reference) override;

  // The data text with the marker set (null becomes an object).
  static std::string markRotationDone(const std::string& data);

 private:
  bool rotationDue_;
};

// Strips what a fisheye product does not support: every filter, every
// perspective and, without time in area, the scenarios with time-in-area
// conditions.
class NoFisheyeToFisheyeUpgrader : public ConfigUpgrader {
 public:
  explicit NoFisheyeToFisheyeUpgrader(bool timeInAreaSupported) : timeInAreaSupported_(timeInAreaSupported) {}
  Change edit(internal::UpgradeDocument& document, const Configuration& reference) override;

 private:
  bool timeInAreaSupported_;
};

// The data file's text through the chain on one parse: whether the scenario
// rotation is due (the text is null or an object without the marker), the
// text the chain leaves and, when the rotation is due, that text with the
// marker set (markRotationDone). Throws for text that is not JSON or another
// kind of value, and as the chain does.
//   upgradeData(chain, "{}", reference).rotationDue gives true,
//   with R"({"fusion": null})" false
struct UpgradedData {
  bool rotationDue = false;
  std::string text;
  std::string marked;  // empty unless the rotation is due
};
UpgradedData upgradeData(ConfigUpgrader& chain, const std::string& data, const Configuration& reference);

}  // namespace scw
