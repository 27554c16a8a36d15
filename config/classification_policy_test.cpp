/*
 * Runs tables of class names through the translation functions, the class hierarchy functions and
 * ClassificationConfigurationPolicy, and compares the resulting strings and sets. Three spellings
 * are in play: configuration (motorcycle/bicycle, unknown), internal (motorcycle_bicycle,
 * vehicle_other) and CGI (bike, otherVehicle). A policy is built from the detector's internal
 * class names, a subclass switch and a PPE switch, and the tests vary these three to show which of
 * them a result depends on. A new naming rule fits as another table row.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "config/ClassificationConfigurationPolicy.h"

namespace scw {
namespace {

using Names = std::set<std::string>;

// Internal names. The set has human_head but not missing_hardhat, so tests that expect the PPE
// entry from it show that human_head is the class that unlocks it.
const Names detectorClasses = {"human",         "vehicle",    "bus",   "car", "truck", "motorcycle_bicycle",
                               "vehicle_other", "human_head", "animal"};

// The same pair goes through all three functions, so a pair in one spelling also shows what a
// function does with a name it has no entry for: it returns the subclass as given. For example
// ("vehicle", "motorcycle_bicycle") gives motorcycle/bicycle for the configuration and bike for
// the CGI, but stays unchanged as an internal name. An empty subclass gives back the class name.
TEST(ClassNames, TranslateBetweenTheThreeSpellings) {
  struct Case {
    const char* className;
    const char* subclass;
    const char* internal;  // from configuration names
    const char* config;    // from internal names
    const char* cgi;       // from internal names
  };
  const Case cases[] = {
      {"vehicle", "motorcycle/bicycle", "motorcycle_bicycle", "motorcycle/bicycle", "motorcycle/bicycle"},
      {"vehicle", "unknown", "vehicle_other", "unknown", "unknown"},
      {"vehicle", "motorcycle_bicycle", "motorcycle_bicycle", "motorcycle/bicycle", "bike"},
      {"vehicle", "vehicle_other", "vehicle_other", "unknown", "otherVehicle"},
      {"vehicle", "car", "car", "car", "car"},
      {"vehicle", "", "vehicle", "vehicle", "vehicle"},
      {"missing_hardhat", "human_head", "human_head", "human_head", "human_head"},
      {"animal", "", "animal", "animal", "animal"},
      // The pair, not the subclass alone, is what the tables know.
      {"", "motorcycle_bicycle", "motorcycle_bicycle", "motorcycle_bicycle", "motorcycle_bicycle"},
      {"human", "motorcycle/bicycle", "motorcycle/bicycle", "motorcycle/bicycle", "motorcycle/bicycle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toInternalClassName(c.className, c.subclass), c.internal) << c.className << ":" << c.subclass;
    EXPECT_EQ(toConfigClassName(c.className, c.subclass), c.config) << c.className << ":" << c.subclass;
    EXPECT_EQ(toCgiClassName(c.className, c.subclass), c.cgi) << c.className << ":" << c.subclass;
  }
}

// The human and vehicle entries are unconditional. The missing_hardhat entry needs two things at
// once, human_head among the available classes and the switch in the second argument, so the calls
// below leave out one or the other in turn.
TEST(ClassHierarchy, FullAndFilteredHierarchies) {
  const ClassHierarchy base = {{"human", {}},
                               {"vehicle", {"bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"}}};
  ClassHierarchy withPpe = base;
  withPpe["missing_hardhat"] = {"human_head"};

  EXPECT_EQ(getClassHierarchy(), withPpe);
  EXPECT_EQ(getFilteredClassHierarchy({"human_head"}, true), withPpe);
  EXPECT_EQ(getFilteredClassHierarchy({"human", "vehicle"}, true), base);
  EXPECT_EQ(getFilteredClassHierarchy({"human_head"}, false), base);
  // Only the PPE entry depends on what the detector offers.
  EXPECT_EQ(getFilteredClassHierarchy({}, false), base);
}

// With subclass support an empty subclass set expands to the full set for that class, and a filled
// one is only translated. Without it a class stands for itself, listed subclasses are used one by
// one, and each resulting name is dropped unless the detector has it: {"car", "bus"} with only
// "human" and "car" available leaves "car".
TEST(ClassificationConfigurationPolicy, ConfiguredHierarchyBecomesInternalClasses) {
  struct Case {
    const char* what;
    Names available;
    bool subclasses;
    ClassHierarchy configured;
    Names expected;
  };
  const Case cases[] = {
      {"a class expands to its subclasses",
       detectorClasses,
       true,
       {{"vehicle", {}}},
       {"bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"}},
      {"configuration subclass names",
       detectorClasses,
       true,
       {{"vehicle", {"motorcycle/bicycle", "unknown"}}},
       {"motorcycle_bicycle", "vehicle_other"}},
      {"hard hats expand to heads", detectorClasses, true, {{"missing_hardhat", {}}}, {"human_head"}},
      {"a class without subclasses stays", {}, true, {{"human", {}}, {"animal", {}}}, {"human", "animal"}},
      // With subclass support nothing is checked against the detector here.
      {"unavailable classes pass through", {"human"}, true, {{"vehicle", {"car"}}}, {"car"}},
      {"empty configuration", detectorClasses, true, {}, {}},
      {"without subclasses a class stays a class", detectorClasses, false, {{"vehicle", {}}}, {"vehicle"}},
      {"without subclasses only available classes",
       {"human", "car"},
       false,
       {{"vehicle", {"car", "bus"}}, {"human", {}}},
       {"car", "human"}},
      {"subclass names translate before the check",
       {"motorcycle_bicycle", "vehicle_other"},
       false,
       {{"vehicle", {"motorcycle/bicycle"}}},
       {"motorcycle_bicycle"}},
      {"an unavailable class gives nothing", {"vehicle"}, false, {{"human", {}}}, {}},
      {"hard hats without subclasses",
       {"missing_hardhat", "human_head"},
       false,
       {{"missing_hardhat", {}}},
       {"missing_hardhat"}},
      {"hard hats not available", {"human_head"}, false, {{"missing_hardhat", {}}}, {}},
      {"nothing available", {}, false, {{"human", {}}}, {}},
  };
  for (const auto& c : cases) {
    // PPE is off for all rows, and the hard hat rows still give their result, so turning a
    // configured hierarchy into classes does not depend on that switch.
    const ClassificationConfigurationPolicy policy(c.available, c.subclasses, false);
    EXPECT_EQ(policy.createClassificationsFromConfigHierarchy(c.configured).classes, c.expected) << c.what;
  }
}

// Validity is a plain subset test on internal names. The empty set passes because it asks for
// nothing, and "vehicle" fails although "car" and "truck" are available: a subclass does not vouch
// for its class.
TEST(ClassificationConfigurationPolicy, ValidOnlyWhenTheDetectorOffersEveryClass) {
  const ClassificationConfigurationPolicy policy({"car", "human", "truck"}, true, false);
  EXPECT_TRUE(policy.isValidConfiguration(Config::Classifications({})));
  EXPECT_TRUE(policy.isValidConfiguration(Config::Classifications({"car", "truck"})));
  EXPECT_TRUE(policy.isValidConfiguration(Config::Classifications({"car", "human", "truck"})));
  EXPECT_FALSE(policy.isValidConfiguration(Config::Classifications({"bus"})));
  EXPECT_FALSE(policy.isValidConfiguration(Config::Classifications({"car", "vehicle"})));
  EXPECT_FALSE(
      ClassificationConfigurationPolicy({}).isValidConfiguration(Config::Classifications({"human"})));
}

TEST(ClassificationConfigurationPolicy, OffersTheHierarchyInConfigurationNames) {
  const ClassHierarchy base = {{"human", {}},
                               {"vehicle", {"bus", "car", "motorcycle/bicycle", "truck", "unknown"}}};
  ClassHierarchy withPpe = base;
  withPpe["missing_hardhat"] = {"human_head"};
  struct Case {
    Names available;
    bool subclasses;
    bool ppe;
    // Refers to base or withPpe above rather than holding a copy, so both must be complete before
    // the table is used and must outlive it.
    const ClassHierarchy& expected;
  };
  // The third row turns subclass support off and still expects the vehicle subclasses, and the
  // last row asks for PPE without human_head and gets the plain hierarchy.
  const Case cases[] = {
      {detectorClasses, true, false, base},
      {detectorClasses, true, true, withPpe},
      {detectorClasses, false, true, withPpe},
      {{"human", "vehicle"}, true, true, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassificationConfigurationPolicy(c.available, c.subclasses, c.ppe).getConfigHierarchy(),
              c.expected);
  }
}

// The argument of getInternalToCgiMapping picks the form: true gives each internal name its own
// CGI name, false folds subclasses into their class, so "car" becomes "vehicle" and "human_head"
// becomes "missing_hardhat".
TEST(ClassificationConfigurationPolicy, ApiNamesWithAndWithoutSubclasses) {
  const std::map<std::string, std::string> named = {{"human", "human"},
                                                    {"vehicle", "vehicle"},
                                                    {"bus", "bus"},
                                                    {"car", "car"},
                                                    {"truck", "truck"},
                                                    {"motorcycle_bicycle", "bike"},
                                                    {"vehicle_other", "otherVehicle"}};
  const std::map<std::string, std::string> grouped = {
      {"human", "human"},          {"vehicle", "vehicle"}, {"bus", "vehicle"},
      {"car", "vehicle"},          {"truck", "vehicle"},   {"motorcycle_bicycle", "vehicle"},
      {"vehicle_other", "vehicle"}};
  // Takes the map by value, so named and grouped stay without PPE entries for the comparisons
  // further down.
  auto withPpe = [](std::map<std::string, std::string> mapping, const char* head) {
    mapping["missing_hardhat"] = "missing_hardhat";
    mapping["human_head"] = head;
    return mapping;
  };

  // Subclass support is off here, yet the mapping called with true still lists single subclasses:
  // the call's argument decides, not the constructor's.
  const ClassificationConfigurationPolicy ppe(detectorClasses, false, true);
  EXPECT_EQ(ppe.getInternalToCgiMapping(true), withPpe(named, "human_head"));
  EXPECT_EQ(ppe.getInternalToCgiMapping(false), withPpe(grouped, "missing_hardhat"));

  // The one-argument form is subclass support without PPE; the available
  // classes matter only for the PPE entry.
  const ClassificationConfigurationPolicy shortLived({"human", "human_head"});
  EXPECT_EQ(shortLived.getInternalToCgiMapping(true), named);
  EXPECT_EQ(shortLived.getInternalToCgiMapping(false), grouped);
  // None of these five classes is available to this policy; they appear because subclass support
  // skips the availability check. The parentheses around the expected set keep the macro from
  // splitting it at its commas.
  EXPECT_EQ(shortLived.createClassificationsFromConfigHierarchy({{"vehicle", {}}}).classes,
            (Names{"bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"}));
  // PPE switched on without human_head adds no hard hat entries.
  EXPECT_EQ(ClassificationConfigurationPolicy({"human"}, true, true).getInternalToCgiMapping(true), named);
}

}  // namespace
}  // namespace scw
