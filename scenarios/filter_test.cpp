/*
 * Runs the scenario filters over tables of observations and compares what isStoppingAlarm answers
 * with an expected list. The first table makes a new object for each step, so an answer rests on
 * that observation alone; the second takes one object through its steps, so the record a filter
 * keeps on it counts too. Both call updateFilterData before isStoppingAlarm, because the keyed
 * filters look for a record that the update puts there. The other tests ask without that record,
 * put two records on one object, and pin the exact names.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ovk/sys/Log.h"
#include "scenarios/Filter.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::box;
using testing::boxAt;
using testing::makeObject;
using testing::obs;
using testing::Observation;
using testing::updateObject;

constexpr long long kSecond = 1'000'000;

// One object observed step by step; after each step the filter updates its
// record and is asked whether it stops the alarm.
struct SequenceCase {
  const char* what;
  std::function<std::unique_ptr<Filter>()> filter;
  std::vector<Observation> steps;
  // Parallel to steps: stopping[i] is the answer expected once steps[i] has been applied.
  std::vector<bool> stopping;
};

Observation withSpeed(std::optional<double> speed) {
  Observation o;
  o.speed = speed;
  return o;
}

Observation withHeight(std::optional<float> height) {
  Observation o;
  o.realWorldHeight = height;
  return o;
}

Observation withTags(std::optional<std::set<std::string>> tags) {
  Observation o;
  o.tags = std::move(tags);
  return o;
}

Observation withHat(std::vector<ovk::VOD::Attribute> attributes) {
  Observation o;
  o.attributes = std::move(attributes);
  return o;
}

ovk::VOD::Attribute hat(const char* value, std::optional<std::int32_t> score) {
  return ovk::VOD::Attribute{"hat_type", std::string(value), score};
}

const std::map<std::string, float> kHuman{{"human", 0.9f}};
const std::map<std::string, float> kCar{{"car", 0.9f}};
// Car is the stronger class here, yet the unknown beside it makes ConfirmedMotionFilter ask for
// motion although it is set up for human alone; with kCar it does not ask.
const std::map<std::string, float> kCarUnknown{{"car", 0.6f}, {"unknown", 0.3f}};

TEST(Filter, StopsWhatItsRuleSays) {
  // Values at the edges fix the limits: speeds 0.5 and 2.0 are stopped, while heights 100 and 250
  // still pass. Missing values differ: without a speed the object is stopped, without a height it
  // passes. The classification needs the class to be present, even with score 0. In the hard hat
  // case no_hat passes at 60 and is stopped at 59, or when another value scores higher, as 81 over
  // 80.
  const SequenceCase cases[] = {
      // Each step a separate object for the stateless filters.
      {"low confidence", [] { return std::make_unique<LowConfidenceFilter>(); },
       {obs(boxAt(0, 0), {}, 0, true), obs(boxAt(0, 0), {}, 0, false)},
       {false, true}},
      // Kept as built: objects inside [min, max] are stopped.
      {"speed", [] { return std::make_unique<SpeedFilter>(0.5f, 2.0f); },
       {withSpeed(1.0), withSpeed(std::nullopt), withSpeed(3.0), withSpeed(0.5), withSpeed(2.0), withSpeed(0.4)},
       {true, true, false, true, true, false}},
      {"auto perspective", [] { return std::make_unique<AutoPerspectiveFilter>(); },
       {withHeight(std::nullopt), withHeight(100.0f), withHeight(250.0f), withHeight(99.9f), withHeight(250.1f)},
       {false, false, false, true, true}},
      {"classification", [] { return std::make_unique<ObjectClassificationFilter>(std::set<std::string>{"human"}); },
       {obs(boxAt(0, 0), kHuman, 0), obs(boxAt(0, 0), kCar, 0), obs(boxAt(0, 0), {}, 0),
        obs(boxAt(0, 0), {{"human", 0.0f}}, 0)},
       {false, true, true, false}},
      {"tags", [] { return std::make_unique<RequireAnyOfTagsFilter>(std::set<std::string>{"a", "b"}); },
       {withTags(std::nullopt), withTags(std::set<std::string>{}), withTags(std::set<std::string>{"c", "b"}),
        withTags(std::set<std::string>{"c"})},
       {true, true, false, true}},
      {"confirmed motion", [] { return std::make_unique<ConfirmedMotionFilter>(std::set<std::string>{"human"}); },
       {obs(boxAt(0, 0), kCar, 0, true, false), obs(boxAt(0, 0), kCarUnknown, 0, true, false),
        obs(boxAt(0, 0), kCarUnknown, 0, true, true), obs(boxAt(0, 0), kHuman, 0, true, false),
        obs(boxAt(0, 0), {}, 0, true, false)},
       {false, true, false, true, false}},
      {"hard hat", [] { return std::make_unique<HardHatFilter>(); },
       {withHat({}), withHat({hat("no_hat", 60), hat("hard_hat", 60)}), withHat({hat("no_hat", 59)}),
        withHat({hat("no_hat", 80), hat("hat_other", 81)}), withHat({hat("no_hat", 80), hat("no_hat", std::nullopt)}),
        withHat({hat("no_hat", 80), hat("no_hat", 10)}),
        withHat({ovk::VOD::Attribute{"hat_type", std::nullopt, 90}})},
       {true, false, true, true, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the test on a mismatch, as the loop below indexes stopping with the positions of steps.
    ASSERT_EQ(c.steps.size(), c.stopping.size());
    const auto filter = c.filter();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // A new object under the same id: what an update stored on the last one cannot reach this
      // step.
      auto object = makeObject(1, c.steps[i]);
      filter->updateFilterData(*object);
      EXPECT_EQ(filter->isStoppingAlarm(*object), c.stopping[i]) << "step " << i;
    }
  }
}

TEST(Filter, RemembersPerObject) {
  // At y = 0 the heights 0.4 and 0.5 come to 144 and 180 units against the limit of 170. The later
  // 0.1, only 36, passes because the record remembers the 180. In the width case 0.15 is 54 units,
  // and the factor 2 makes it 108, above the limit of 100.
  const Perspective perspective({{0.0f, 0.5f, 180}, {0.5f, 0.8f, 180}});
  // In the second swaying case the object strays 0.05 and returns to 0.005, less than a fifth of
  // that (0.01), so the anchor moves there: 0.104 is then 0.099 away and stopped, 0.11 is 0.105
  // away and passes. Size limits must be exceeded, so 0.2 against 0.2 is stopped, whereas the
  // short-lived limit is met at exactly 2 s. Losing confidence at step 3 also loses a human's
  // remembered motion, so step 4 is stopped again.
  const SequenceCase cases[] = {
      {"size: the height once above its limit lets through for good",
       [] { return std::make_unique<SizeFilterPercent>(0.2f, 0.2f, "1"); },
       {obs(boxAt(0, 0, 0.1f, 0.1f), {}, 0), obs(boxAt(0, 0, 0.1f, 0.3f), {}, 1), obs(boxAt(0, 0, 0.1f, 0.1f), {}, 2)},
       {true, false, false}},
      {"size: never above the limits", [] { return std::make_unique<SizeFilterPercent>(0.2f, 0.2f, "1"); },
       {obs(boxAt(0, 0, 0.1f, 0.1f), {}, 0), obs(boxAt(0, 0, 0.2f, 0.2f), {}, 1)},
       {true, true}},
      // At the foot line y = 0 a real-world unit spans 0.5/180: a box 0.5 high is 180 tall.
      {"real-world size", [perspective] { return std::make_unique<SizeFilterRealWorld>(100.0f, 170.0f, 1.0f, perspective, "1"); },
       {obs(box(0.0f, 0.0f, 0.1f, 0.4f), {}, 0), obs(box(0.0f, 0.0f, 0.1f, 0.5f), {}, 1),
        obs(box(0.0f, 0.0f, 0.1f, 0.1f), {}, 2)},
       {true, false, false}},
      {"real-world width scale", [perspective] { return std::make_unique<SizeFilterRealWorld>(100.0f, 1000.0f, 2.0f, perspective, "1"); },
       {obs(box(0.0f, 0.0f, 0.15f, 0.1f), {}, 0)},
       {false}},
      {"short lived", [] { return std::make_unique<ShortLivedFilter>(2 * kSecond, "1"); },
       {obs(boxAt(0, 0), {}, 10 * kSecond), obs(boxAt(0, 0), {}, 12 * kSecond - 1), obs(boxAt(0, 0), {}, 12 * kSecond)},
       {true, true, false}},
      {"swaying: new object is stopped until it moves beyond the limit",
       [] { return std::make_unique<SwayingFilter>(0.1f, "1"); },
       {obs(boxAt(0, 0), {}, 0), obs(boxAt(0.05f, 0), {}, 1), obs(boxAt(0.15f, 0), {}, 2), obs(boxAt(0.0f, 0), {}, 3)},
       {true, true, false, false}},
      // Back within a fifth of the largest excursion: a fresh anchor, stopped again.
      {"swaying: returning near the anchor starts over", [] { return std::make_unique<SwayingFilter>(0.1f, "1"); },
       {obs(boxAt(0, 0), {}, 0), obs(boxAt(0.05f, 0), {}, 1), obs(boxAt(0.005f, 0), {}, 2),
        obs(boxAt(0.104f, 0), {}, 3), obs(boxAt(0.11f, 0), {}, 4)},
       {true, true, true, true, false}},
      {"has had motion", [] { return std::make_unique<HasHadMotionFilter>("1", std::set<std::string>{"human"}); },
       {obs(boxAt(0, 0), kHuman, 0, true, false), obs(boxAt(0, 0), kHuman, 1, true, true),
        obs(boxAt(0, 0), kHuman, 2, true, false), obs(boxAt(0, 0), kHuman, 3, false, true),
        obs(boxAt(0, 0), kHuman, 4, true, false), obs(boxAt(0, 0), kHuman, 5, true, true),
        obs(boxAt(0, 0), kCar, 6, false, false)},
       {true, false, false, true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.steps.size(), c.stopping.size());
    const auto filter = c.filter();
    auto object = makeObject(1, c.steps[0]);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // makeObject has already applied step 0; updating with it would give the object the same
      // observation twice.
      if (i > 0) updateObject(*object, c.steps[i]);
      filter->updateFilterData(*object);
      EXPECT_EQ(filter->isStoppingAlarm(*object), c.stopping[i]) << "step " << i;
    }
  }
}

TEST(Filter, KeyedFiltersWithoutTheirRecordStopAndSayWhy) {
  struct Case {
    std::unique_ptr<Filter> filter;
    const char* line;  // empty: silent
  };
  Case cases[] = {
      {std::make_unique<HasHadMotionFilter>("7", std::set<std::string>{"human"}),
       "HasHadMotionFilter received a TrackingObject that is missing data at: hasHadMotionFilter7.\n"},
      {std::make_unique<SizeFilterPercent>(0.1f, 0.1f, "7"),
       "SizeFilterPercent received a TrackingObject that is missing data at: sizeFilterPercent7.\n"},
      {std::make_unique<SizeFilterRealWorld>(1.0f, 1.0f, 1.0f, Perspective({}), "7"),
       "SizeFilterRealWorld received a TrackingObject that is missing data at: sizeFilterRealWorld7.\n"},
      {std::make_unique<SwayingFilter>(0.1f, "7"),
       "SwayingFilter received a TrackingObject that is missing data at: swayingFilter7.\n"},
      {std::make_unique<ShortLivedFilter>(0, "7"), ""},
  };
  // No update is called on this object, so it carries no record. Its class is in the motion
  // filter's set and its 0.5 box exceeds the percent filter's 0.1 limits, so those two stop it for
  // the missing record and not for what it is.
  auto object = makeObject(1, obs(boxAt(0, 0, 0.5f, 0.5f), kHuman, 0));
  for (auto& c : cases) {
    SCOPED_TRACE(c.filter->name());
    // Made anew for each case, before the question is asked, so that a line counts only for the
    // filter that wrote it.
    ovk::log::CaptureForTest capture;
    EXPECT_TRUE(c.filter->isStoppingAlarm(*object));
    if (std::string(c.line).empty()) {
      EXPECT_TRUE(capture.lines().empty());
    } else {
      // Comparing the whole list also fails on a second line, another level or a missing newline.
      EXPECT_EQ(capture.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, c.line}}));
    }
  }
}

// The key given to the constructor ends the record's name on the object, which keeps two scenarios
// with the same kind of filter from reading each other's history.
TEST(Filter, TwoScenariosKeepTwoRecordsOnOneObject) {
  ShortLivedFilter first(2 * kSecond, "1");
  ShortLivedFilter second(2 * kSecond, "2");
  auto object = makeObject(1, obs(boxAt(0, 0), {}, 0));
  first.updateFilterData(*object);
  second.updateFilterData(*object);
  const auto* a = object->getData("shortLivedFilter1");
  const auto* b = object->getData("shortLivedFilter2");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // The record's own name leaves the key out, so it tells the kind of filter but not the scenario.
  EXPECT_EQ(a->name, "shortLivedFilter");
}

TEST(Filter, NamesAreTheSystemsWords) {
  // These strings are separate from the record names: sizeRealWorld here, sizeFilterRealWorld plus
  // its key on the object. The spelling follows no single pattern, so it cannot be derived from
  // the class name.
  const std::pair<std::unique_ptr<Filter>, const char*> cases[] = {
      {std::make_unique<LowConfidenceFilter>(), "lowConfidence"},
      {std::make_unique<SpeedFilter>(0.0f, 1.0f), "speedFilter"},
      {std::make_unique<AutoPerspectiveFilter>(), "autoPerspective"},
      {std::make_unique<ObjectClassificationFilter>(std::set<std::string>{}), "objectClassification"},
      {std::make_unique<RequireAnyOfTagsFilter>(std::set<std::string>{}), "RequresAnyOfTagsFilter"},
      {std::make_unique<ConfirmedMotionFilter>(std::set<std::string>{}), "confirmedMotion"},
      {std::make_unique<HasHadMotionFilter>("1", std::set<std::string>{}), "hasHadMotion"},
      {std::make_unique<ShortLivedFilter>(0, "1"), "shortLived"},
      {std::make_unique<SizeFilterPercent>(0.0f, 0.0f, "1"), "sizeFilterPercent"},
      {std::make_unique<SizeFilterRealWorld>(0.0f, 0.0f, 1.0f, Perspective({}), "1"), "sizeRealWorld"},
      {std::make_unique<SwayingFilter>(0.0f, "1"), "swaying"},
      {std::make_unique<HardHatFilter>(), "hardHat"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.first->name(), c.second);
}

}  // namespace
}  // namespace scw
