// The class a counting scenario counts an object under: the detector's
// label itself on a camera with subclasses, else the label's top class
// ("car" counts as "vehicle").
//
//   countedClassOf("car", false)   gives "vehicle"
//   historyCountsOf(results, true) gives {"car": 2, "human": 1} for three counted objects
#pragma once

#include <string>
#include <vector>

#include "counting/history/HistoryFormat.h"
#include "counting/scene/CountingScene.h"

namespace scw {

// The label itself with subclasses, else its top class (std::out_of_range
// for a label without one).
const std::string& countedClassOf(const std::string& label, bool subclassesAvailable);

// Takes out the alarming results whose class has no counted class, logging
// each, so that one odd label costs that object's count and nothing else.
void dropUncountable(std::vector<CountSceneObject>& results, bool subclassesAvailable, int scenarioId);

// The counts of the alarming objects, one per object, under their counted class.
HistoryCounts historyCountsOf(const std::vector<CountSceneObject>& objects, bool subclassesAvailable);

}  // namespace scw
