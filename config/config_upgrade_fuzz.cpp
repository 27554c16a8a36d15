// Fuzz target: a stored configuration (and the same text as the stored data
// file) through the start-up's upgrader chain, rotation and fisheye
// stripping included, with the parse of the text as reference.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "app/json/Json.h"
#include "config/ConfigParser.h"
#include "config/ConfigUpgrader.h"
#include "config/FuzzParser.h"
#include "ovk/sys/Log.h"

namespace {

std::unique_ptr<scw::CompositeUpgrader> chain(bool rotationDue) {
  auto upgrader = std::make_unique<scw::CompositeUpgrader>();
  upgrader->addUpgrader(std::make_unique<scw::PerspectiveRotationUpgrader>());
  upgrader->addUpgrader(std::make_unique<scw::ScenarioRotationUpgrader>(rotationDue));
  upgrader->addUpgrader(std::make_unique<scw::NoFisheyeToFisheyeUpgrader>(false));
  return upgrader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scw::ConfigParser parser = scw::makeFuzzParser();
  const ovk::log::CaptureForTest quiet;
  const std::string stored(reinterpret_cast<const char*>(data), size);
  const Json::Ptr document = Json::decode(stored.c_str());
  const scw::ConfigParseResult first = parser.parse(document.get());

  // The start-up catches what an upgrader throws; anything else is a fault.
  // Like the start-up, it checks the passes of a configuration that parses.
  std::string text = stored;
  try {
    std::unique_ptr<scw::CompositeUpgrader> upgrader = chain(true);
    if (!first.validation.hasError(scw::Config::Parser::ValidationError::ParsingFailed)) {
      upgrader->setParseBackCheck([](const std::string& upgraded) {
        const Json::Ptr again = Json::decode(upgraded.c_str());
        return !parser.parse(again.get())
                    .validation.hasError(scw::Config::Parser::ValidationError::ParsingFailed);
      });
    }
    upgrader->upgrade(text, first.configuration);
  } catch (const std::exception&) {
  }
  try {
    (void)scw::upgradeData(*chain(false), stored, first.configuration);
  } catch (const std::exception&) {
  }
  return 0;
}
