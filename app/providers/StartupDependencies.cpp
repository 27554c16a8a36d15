/*
 * Polls a list of named checks until all pass or a time limit runs out. startupDependencies
 * supplies the checks for the camera, and waitForStartupDependencies runs whichever list it is
 * given. The time spent inside the checks counts towards the limit, since it is measured from
 * before the first one.
 */
#include "app/providers/StartupDependencies.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "app/providers/NemraProvider.h"
#include "app/providers/Setstore.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/vod/Handler.h"

namespace scw {
namespace {

// Asks them all even after one has failed, so that the messages can name everything missing.
std::vector<std::string> missingOf(const std::vector<StartupDependency>& dependencies) {
  std::vector<std::string> missing;
  for (const StartupDependency& dependency : dependencies) {
    if (!dependency.isUp()) missing.push_back(dependency.name);
  }
  return missing;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// 60 s -> "60", 1500 ms -> "1.5".
std::string seconds(std::chrono::nanoseconds duration) {
  std::ostringstream text;
  text << std::chrono::duration<double>(duration).count();
  return text.str();
}

}  // namespace

std::vector<StartupDependency> startupDependencies() {
  // The reader cannot be copied but std::function needs a copyable target, so the lambda shares
  // ownership; that also keeps the handle open between polls.
  auto parameters = std::make_shared<SetstoreReaderOvsys>("scenewatch");
  return {
      {"the parameter service", [parameters] { return parameters->isServiceUp(); }},
      {"the inference service", [] { return NemraProvider::isServiceUp(); }},
      {"the object detector's classes", [] { return ovk::VOD::detectorReportsClasses(); }},
  };
}

void waitForStartupDependencies(const std::vector<StartupDependency>& dependencies,
                                std::chrono::milliseconds bound, std::chrono::milliseconds period) {
  const ovk::clock::SteadyTime started = ovk::clock::steadyNow();
  std::vector<std::string> missing = missingOf(dependencies);
  if (missing.empty()) return;
  // Fixed at the first poll for the closing log line; the give-up message lists what is missing at
  // the end instead.
  const std::string awaited = listed(missing);
  ovk::log::write(LOG_WARNING, "Waiting up to %s s for %s\n", seconds(bound).c_str(), awaited.c_str());
  for (;;) {
    const std::chrono::nanoseconds waited = ovk::clock::steadyNow() - started;
    if (waited >= bound) {
      throw std::runtime_error("Gave up after " + seconds(bound) + " s waiting for " + listed(missing));
    }
    // The last sleep is cut to the time left, so one more check happens at the limit: with a bound
    // of 1.5 s and a period of 1 s, checks fall at about 0, 1 and 1.5 s.
    ovk::clock::sleepFor(std::min<std::chrono::nanoseconds>(period, bound - waited));
    missing = missingOf(dependencies);
    if (missing.empty()) break;
  }
  const double waited = std::chrono::duration<double>(ovk::clock::steadyNow() - started).count();
  ovk::log::write(LOG_INFO, "Waited %.1f s for %s\n", waited, awaited.c_str());
}

}  // namespace scw
