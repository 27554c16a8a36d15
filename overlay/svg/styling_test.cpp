// The default style table, its look-ups and defaults, and the icon recipes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "overlay/svg/VisualConfirmationStyling.h"

namespace {

using scw::AlarmDetectionState;
using scw::DefaultVisualConfirmationStylingFactory;
using scw::SVG_Styling;
using scw::VisualConfirmationState;

// The expected styles are written out in full instead of being built with createSvgStyle, so a
// change in that function's output shows up here. This one has the widest stroke, 10px, and is
// expected for the fence's polyline.
const std::string A =
    "fill:#FF0000;fill-opacity:0;stroke-opacity:1;stroke:#FF0000;stroke-width:10px;vector-effect:non-scaling-stroke";
const std::string B =
    "fill:#FF0000;fill-opacity:0.2;stroke-opacity:1;stroke:#FF0000;stroke-width:2.5px;vector-effect:non-scaling-stroke";
const std::string C =
    "fill:#FF0000;fill-opacity:0;stroke-opacity:1;stroke:#FF0000;stroke-width:2.5px;vector-effect:non-scaling-stroke";
// Built from C, which has to be defined above it: globals in one file are initialised in the order
// of their definitions. The dash pattern comes last and has no semicolon after it, which matters
// to the attribute look-up.
const std::string D = C + ";stroke-dasharray:5,12";
const std::string E =
    "fill:#0000FF;fill-opacity:0.2;stroke-opacity:1;stroke:#0000FF;stroke-width:2.5px;vector-effect:non-scaling-stroke";
const std::string G =
    "fill:#0000FF;fill-opacity:0;stroke-opacity:1;stroke:#0000FF;stroke-width:2.5px;vector-effect:non-scaling-stroke;"
    "stroke-dasharray:5,12";
const std::string H =
    "fill:#00FF00;fill-opacity:0;stroke-opacity:1;stroke:#00FF00;stroke-width:2.5px;vector-effect:non-scaling-stroke";
const std::string I =
    "fill:#FFFF00;fill-opacity:0;stroke-opacity:1;stroke:#FFFF00;stroke-width:2.5px;vector-effect:non-scaling-stroke";
const std::string J =
    "fill:#000000;fill-opacity:1;stroke-opacity:1;stroke:#000000;stroke-width:1px;vector-effect:non-scaling-stroke";
const std::string K =
    "fill:#AAAAAA;fill-opacity:0.2;stroke-opacity:1;stroke:#AAAAAA;stroke-width:1px;vector-effect:non-scaling-stroke";

const AlarmDetectionState alarming{true, false};
const AlarmDetectionState idle{false, false};
const AlarmDetectionState filtered{false, true};
// Being filtered out outweighs being triggered: in state 0 a car with both flags gets the green
// calm style, not the red one.
const AlarmDetectionState triggeredButFiltered{true, true};
constexpr auto one = VisualConfirmationState::classes;
constexpr auto zero = VisualConfirmationState::noClasses;

// Turns a missing styling into a word, so that hits and misses can be compared as plain strings
// and a failure prints something readable.
std::string describe(const std::optional<SVG_Styling>& styling) {
  return styling ? styling->element + " " + styling->style : "nothing";
}

TEST(VisualConfirmationStyling, DefaultTableLooksUpTheFirstEqualEntry) {
  const auto table = DefaultVisualConfirmationStylingFactory(true).createVisualConfirmationStyling();
  // Counts every entry, including those that an earlier equal entry hides from look-ups. Adding or
  // removing a row of the default table means changing this number.
  EXPECT_EQ(table->size(), 87u);
  struct Case {
    VisualConfirmationState state;
    const char* className;
    AlarmDetectionState detection;
    // Part of the look-up key and not a modifier: a key with the flag set needs an entry of its
    // own. An alarming car in state 0 has a style without the flag and nothing with it.
    bool exceeded;
    std::string expected;
  } cases[] = {
      {one, "human", alarming, false, "polygon " + B},  // the earlier alarming entry wins over row 6
      {one, "human", alarming, true, "polygon " + D},
      {one, "human", idle, false, "polygon " + C},
      {one, "human", filtered, false, "nothing"},
      {one, "human_head", idle, false, "polygon " + C},
      {one, "truck", alarming, false, "polygon " + E},
      {one, "vehicle", alarming, true, "polygon " + G},
      {one, "unknown", alarming, false, "nothing"},
      {one, "fence", alarming, false, "polyline " + A},
      {one, "attributeText", alarming, false, "polygon " + J},
      {one, "timeInAreaProgressTrack", idle, false, "rect " + I},
      {one, "occupancyAlarmProgressIndicator", alarming, false, "rect " + C},
      {one, "textBackground", alarming, false, "rect " + K},
      {zero, "car", triggeredButFiltered, false, "polygon " + H},
      {zero, "car", alarming, true, "nothing"},  // no flag-true entries and no defaults
      {zero, "unknown", alarming, false, "polygon " + B},
      {zero, "unknown", filtered, false, "polygon " + H},
      {zero, "occupancyAlarmProgress", alarming, false, "nothing"},
      {zero, "textBackground", alarming, false, "nothing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(table->getStyling(c.state, c.className, c.detection, c.exceeded)), c.expected)
        << static_cast<int>(c.state) << " " << c.className << " " << c.detection.triggered
        << c.detection.filteredOut << " " << c.exceeded;

  // The counting look-up takes no exceeded flag. The same bus is blue in state 1 and red in state
  // 0, and animal finds nothing because the default table has no fallback styles.
  EXPECT_EQ(describe(table->getCountingStyling(one, "bus", alarming)), "polygon " + E);
  EXPECT_EQ(describe(table->getCountingStyling(zero, "bus", alarming)), "polygon " + B);
  EXPECT_EQ(describe(table->getCountingStyling(one, "animal", alarming)), "nothing");
}

TEST(VisualConfirmationStyling, DefaultsAnswerUnmatchedKeys) {
  // Three pairs of element and style, in the order alarming, exceeded, calm. Each pair has its own
  // element and a marker text instead of a real style, so the result tells which default answered.
  scw::VisualConfirmationStyling table("polygon", "alarm;", "polyline", "exceeded;", "rect", "calm;");
  table.insertStyling(one, "human", alarming, false, "polygon", B);
  EXPECT_EQ(describe(table.getStyling(one, "human", alarming, false)), "polygon " + B);
  EXPECT_EQ(describe(table.getStyling(one, "animal", alarming, true)), "polyline exceeded;");
  EXPECT_EQ(describe(table.getStyling(one, "animal", alarming, false)), "polygon alarm;");
  // The exceeded flag counts only for an alarming object. A filtered one gets the calm default
  // even with the flag set.
  EXPECT_EQ(describe(table.getStyling(one, "animal", filtered, true)), "rect calm;");
  // Counting ignores the detection state and falls back to the alarming default.
  EXPECT_EQ(describe(table.getCountingStyling(one, "animal", idle)), "polygon alarm;");
  // A table made without defaults answers an unmatched key with no styling at all.
  EXPECT_EQ(describe(scw::VisualConfirmationStyling().getStyling(one, "animal", idle, false)), "nothing");
}

TEST(VisualConfirmationStyling, LookupAttributeFindsAllButTheLastItem) {
  struct Case {
    std::string style;
    const char* name;
    // No value covers both a name that does not occur and one that is the last item of the style.
    // The last item depends on the string: vector-effect is last in A, but in G the dash pattern
    // follows it.
    std::optional<std::string> expected;
  } cases[] = {
      {G, "stroke", "#0000FF"},  // "stroke-opacity:" does not match "stroke:"
      {G, "stroke-dasharray", std::nullopt},
      {A, "vector-effect", std::nullopt},
      {E, "stroke-width", "2.5px"},
      {E, "fill", "#0000FF"},
      {E, "marker", std::nullopt},
      {"", "stroke", std::nullopt},
  };
  // Values come back as text with their unit, such as 2.5px, so a caller that wants a number has
  // to convert it.
  for (const Case& c : cases) EXPECT_EQ(SVG_Styling({"polygon", c.style}).lookupAttribute(c.name), c.expected) << c.name;
}

TEST(VisualConfirmationIconFactory, MakesIconsFromRecipes) {
  const SVG_Styling styling{"polygon", B};
  const DefaultVisualConfirmationStylingFactory withoutIcons(false);
  // Without icons the per-object factory has no recipe for human, while the all-icons factory from
  // the same styling factory still makes one. Count tables can therefore show icons when objects
  // do not.
  EXPECT_FALSE(withoutIcons.createVisualConfirmationIconFactory()->makeIcon("human", styling));
  const auto all = withoutIcons.createVisualConfirmationAllIconsFactory();
  EXPECT_EQ(all->size(), 8u);
  const auto human = all->makeIcon("human", styling);
  ASSERT_TRUE(human);
  EXPECT_EQ(human->imageReference, "./assets/icon_human.png");
  EXPECT_FLOAT_EQ(human->size, 0.05f);
  EXPECT_FLOAT_EQ(human->imageScale, 0.95f);
  // The recipe supplies image, size and scale; the styling is the caller's and is passed through
  // to the icon unchanged.
  EXPECT_EQ(human->styling.style, B);
  EXPECT_EQ(all->lookupRecipe("human_head")->imageReference, "./assets/icon_missing_hard_hat.png");
  // A class without a recipe gives no icon. The count table relies on this to leave out such a
  // class's row.
  EXPECT_FALSE(all->makeIcon("animal", styling));

  const auto withIcons = DefaultVisualConfirmationStylingFactory(true).createVisualConfirmationIconFactory();
  EXPECT_EQ(withIcons->lookupRecipe("vehicle_other")->imageReference, "./assets/icon_vehicle.png");

  scw::VisualConfirmationIconFactory icons;
  icons.addRecipe("car", "a.png", 0.1f, 0.5f);
  // A second recipe for the same class replaces the first, so the size stays 1 and all three
  // values are the new ones. The style table works the other way round: there the earlier entry
  // wins.
  icons.addRecipe("car", "b.png", 0.2f, 0.75f);
  EXPECT_EQ(icons.size(), 1u);
  const auto car = icons.lookupRecipe("car");
  ASSERT_TRUE(car);
  EXPECT_EQ(car->imageReference, "b.png");
  EXPECT_FLOAT_EQ(car->size, 0.2f);
  EXPECT_FLOAT_EQ(car->imageScale, 0.75f);
}

}  // namespace
