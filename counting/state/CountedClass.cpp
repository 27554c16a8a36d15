/*
 * Settles the name an object is counted under and removes alarming objects that have none. Without
 * subclasses countedClassOf throws for an unmapped label, and historyCountsOf passes that on, so
 * dropUncountable has to go over the same results first.
 */
#include "counting/state/CountedClass.h"

#include <syslog.h>

#include "app/constants/Constants.h"
#include "ovk/sys/Log.h"

namespace scw {

const std::string& countedClassOf(const std::string& label, bool subclassesAvailable) {
  // With subclasses the caller gets back a reference to its own argument, so a temporary label is
  // valid only within the same expression.
  return subclassesAvailable ? label : classToTopClass.at(label);
}

void dropUncountable(std::vector<CountSceneObject>& results, bool subclassesAvailable, int scenarioId) {
  if (subclassesAvailable) return;
  // erase returns the element after the removed one, so the iterator is advanced by hand only for
  // results that stay.
  for (auto result = results.begin(); result != results.end();) {
    const std::string label = result->getClassification().first;
    if (!result->alarmDetectionState.isAlarming() || classToTopClass.count(label) != 0) {
      ++result;
      continue;
    }
    ovk::log::write(LOG_WARNING, "Scenario %d skips object %d: class '%s' has no top class\n", scenarioId,
                    result->id, label.c_str());
    result = results.erase(result);
  }
}

HistoryCounts historyCountsOf(const std::vector<CountSceneObject>& objects, bool subclassesAvailable) {
  HistoryCounts counts;
  for (const CountSceneObject& object : objects) {
    if (!object.alarmDetectionState.isAlarming()) continue;
    ++counts[countedClassOf(object.getClassification().first, subclassesAvailable)];
  }
  return counts;
}

}  // namespace scw
