/*
 * Tests how provider structs are merged by priority and how the merged values are read. Most
 * resolver tests follow one path: fake providers fill a struct, the resolver runs them, and the
 * snapshot is compared field by field. The flag, source search and config path tests skip the
 * resolver and set the values directly. Errors for unset values are compared as text, so the
 * parameter names in them are tested too.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/params/Capabilities.h"
#include "app/params/ParamResolver.h"

namespace scw {
namespace {

// A provider that fills its struct with a given function, and can stay silent.
template <typename T>
class FakeProvider : public ParamProvider<T> {
 public:
  explicit FakeProvider(std::function<void(T&)> fill, bool silent = false) : fill_(std::move(fill)), silent_(silent) {}
  void provide(std::function<void(T&)> callback) override {
    // Counted before the silent return, so a test can tell a provider that ran but gave nothing
    // from one that never ran.
    ++calls;
    if (silent_) return;
    // A fresh struct for each call: fields that fill_ leaves alone reach the resolver unset.
    T values;
    fill_(values);
    callback(values);
  }
  int calls = 0;

 private:
  std::function<void(T&)> fill_;
  bool silent_;
};

// Returns the error text, or a marker that matches no expected text when the read succeeds.
// Exceptions not derived from std::runtime_error pass through.
std::string unsetText(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// Applied in the order low (1), high (5), silent (9): cnnLite goes from true to false, hasReId and
// the classes stay from low, and silent is called but never calls back.
TEST(ParamResolver, HigherPriorityWinsForWhatItSetsAndNothingUnsets) {
  FakeProvider<AnalyticsCapabilities> high([](AnalyticsCapabilities& a) {
    a.cnnLite = false;                // overrides true
    a.availableClasses.value = {};    // empty: changes nothing
  });
  FakeProvider<AnalyticsCapabilities> low([](AnalyticsCapabilities& a) {
    a.cnnLite = true;
    a.hasReId = true;
    a.availableClasses.value = {"human", "car"};
  });
  FakeProvider<AnalyticsCapabilities> silent([](AnalyticsCapabilities& a) { a.cnnLite = true; }, true);

  ParamResolver resolver;
  resolver.addProvider<AnalyticsCapabilities>(high, 5);  // registered first, applied last
  resolver.addProvider<AnalyticsCapabilities>(low, 1);
  resolver.addProvider<AnalyticsCapabilities>(silent, 9);
  const auto snapshot = resolver.resolve();
  const auto& analytics = snapshot.get<AnalyticsCapabilities>();

  EXPECT_FALSE(analytics.cnnLite.get());
  EXPECT_TRUE(analytics.hasReId.get());
  EXPECT_EQ(analytics.availableClasses.get(), (std::set<std::string>{"car", "human"}));
  EXPECT_EQ(silent.calls, 1);
  EXPECT_EQ(unsetText([&] { analytics.maxConcurrentDetectorChannels.get(); }),
            "Parameter value is unset: maxConcurrentDetectorChannels");
  EXPECT_EQ(unsetText([&] { analytics.availableProfiles.get(); }), "Parameter value is unset: availableProfiles");
}

// Providers of equal priority sit in one list, so B is merged after A and overwrites it.
TEST(ParamResolver, ProvidersOfOnePriorityApplyInRegistrationOrder) {
  FakeProvider<DeviceInfo> first([](DeviceInfo& d) { d.serialNumber = std::string("A"); });
  FakeProvider<DeviceInfo> second([](DeviceInfo& d) { d.serialNumber = std::string("B"); });
  ParamResolver resolver;
  resolver.addProvider<DeviceInfo>(first, 1);
  resolver.addProvider<DeviceInfo>(second, 1);
  EXPECT_EQ(resolver.resolve().get<DeviceInfo>().serialNumber.get(), "B");
}

// Leaves isPanoramic and sensorAspectRatio unset, to show what the product adds and what nobody
// gives.
VideoSourceParams deviceSource(int id) {
  VideoSourceParams source;
  source.id = id;
  source.name = "Camera " + std::to_string(id);
  source.rotation = 0;
  source.isFisheye = false;
  source.resolutions = {{1920, 1080}};
  return source;
}

// Has no name, id or resolutions: if those are found after the merge, they came from the device
// source.
VideoSourceParams productSource(bool fisheye) {
  VideoSourceParams source;
  source.isFisheye = fisheye;
  source.isPanoramic = false;
  return source;
}

// With product keys {1, 2}, source 1 merges field by field and keeps its name Camera 1. With {1,
// 2, 3} or {1} the product map replaces the device map, so name, id and resolutions are gone.
// isFisheye is true either way, because the product sets it.
TEST(ParamResolver, SourceMapsMergeByKeyOnlyWhenTheKeysMatch) {
  struct Case {
    const char* label;
    std::vector<int> productKeys;
    bool keepsDeviceFields;
  };
  const Case cases[] = {
      {"same keys", {1, 2}, true},
      {"extra source", {1, 2, 3}, false},
      {"missing source", {1}, false},
  };
  for (const auto& c : cases) {
    FakeProvider<VideoCapabilities> device([](VideoCapabilities& v) {
      v.sources[1] = deviceSource(1);
      v.sources[2] = deviceSource(2);
    });
    FakeProvider<VideoCapabilities> product([&](VideoCapabilities& v) {
      for (int key : c.productKeys) v.sources[key] = productSource(true);
    });
    ParamResolver resolver;
    resolver.addProvider<VideoCapabilities>(device, 1);
    resolver.addProvider<VideoCapabilities>(product, 2);
    // Copied out, since the snapshot returned by resolve is a temporary.
    const auto video = resolver.resolve().get<VideoCapabilities>();

    ASSERT_EQ(video.sources.size(), c.productKeys.size()) << c.label;
    const VideoSourceParams& first = video.sources.at(1);
    EXPECT_TRUE(first.isFisheye.get()) << c.label;
    EXPECT_FALSE(first.isPanoramic.get()) << c.label;
    EXPECT_EQ(first.name.isSet(), c.keepsDeviceFields) << c.label;
    EXPECT_EQ(first.id.isSet(), c.keepsDeviceFields) << c.label;
    EXPECT_EQ(first.resolutions.empty(), !c.keepsDeviceFields) << c.label;
    EXPECT_EQ(unsetText([&] { first.sensorAspectRatio.get(); }), "Parameter value is unset: sensorAspectRatio");
  }
}

// Sizes 0 and 1 differ, so without the early return for empty maps the second video provider would
// replace the camera map with nothing.
TEST(ParamResolver, AnEmptyMapChangesNothing) {
  FakeProvider<RadarCapabilities> device([](RadarCapabilities&) {});
  FakeProvider<VideoCapabilities> video([](VideoCapabilities& v) { v.sources[1] = deviceSource(1); });
  FakeProvider<VideoCapabilities> emptyProduct([](VideoCapabilities&) {});
  ParamResolver resolver;
  resolver.addProvider<RadarCapabilities>(device, 1);
  resolver.addProvider<VideoCapabilities>(video, 1);
  resolver.addProvider<VideoCapabilities>(emptyProduct, 2);
  const auto snapshot = resolver.resolve();
  EXPECT_TRUE(snapshot.get<RadarCapabilities>().sources.empty());
  EXPECT_TRUE(snapshot.get<VideoCapabilities>().sources.at(1).name.isSet());
}

// alwaysOn true decides alone; false or unset hands over to the value, which throws when it is
// unset too. The error text ends after the colon because it uses the name of the inner value, not
// that of the flag.
TEST(FeatureFlagSetting, AlwaysOnWinsElseTheValueElseAnUnsetError) {
  struct Case {
    std::optional<bool> alwaysOn, value;
    const char* result;  // "true", "false" or the error text
  };
  const Case cases[] = {
      {true, false, "true"},
      {true, std::nullopt, "true"},
      {false, true, "true"},
      {std::nullopt, false, "false"},
      {false, std::nullopt, "Parameter value is unset: "},
      {std::nullopt, std::nullopt, "Parameter value is unset: "},
  };
  for (const auto& c : cases) {
    FeatureFlagSetting flag("isTimeInAreaEnabled");
    // Assigned to the inner optional, because ParamValue's own assignment takes a plain value and
    // could not carry nullopt.
    flag.alwaysOn.value = c.alwaysOn;
    flag.value.value = c.value;
    flag.isExposed = false;  // plays no part
    std::string result;
    try {
      result = flag.isEnabled() ? "true" : "false";
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

// The fisheye search ends at source 1 and never reads source 2. The PTZ search passes source 1,
// which is false, and throws at source 2 until that is set. Without sources the answer is false
// and nothing throws.
TEST(VideoSources, SearchesStopAtTheFirstTrueSource) {
  VideoCapabilities video;
  video.sources[1].isFisheye = true;
  video.sources[1].isPtz = false;
  video.sources[2];  // nothing set
  EXPECT_TRUE(hasFisheyeVideoSource(video));
  EXPECT_EQ(unsetText([&] { hasPtzVideoSource(video); }), "Parameter value is unset: isPtz");
  video.sources[2].isPtz = true;
  EXPECT_TRUE(hasPtzVideoSource(video));
  EXPECT_FALSE(hasPtzVideoSource(VideoCapabilities{}));
}

// The cases also pin what may stay unset: isCeilingMounted can be missing while isFisheye is
// false, but not once it is true. An unset cnnLite throws before any source is read.
TEST(SelectFusionConfigPath, PicksByCnnLiteThenCeilingMountedFisheye) {
  struct Case {
    std::optional<bool> cnnLite, fisheye, ceiling;
    const char* result;
  };
  const Case cases[] = {
      {true, true, true, "/usr/local/packages/scenewatch/resources/fusion/cnnlite_config.json"},
      {false, true, true, "/usr/local/packages/scenewatch/resources/fusion/fisheye_config.json"},
      {false, true, false, "/usr/local/packages/scenewatch/resources/fusion/default_config.json"},
      {false, false, std::nullopt, "/usr/local/packages/scenewatch/resources/fusion/default_config.json"},
      {false, true, std::nullopt, "Parameter value is unset: isCeilingMounted"},
      {std::nullopt, false, false, "Parameter value is unset: cnnLite"},
  };
  for (const auto& c : cases) {
    ParamSnapshot<VideoCapabilities, FeatureFlags, AnalyticsCapabilities> snapshot;
    snapshot.get<AnalyticsCapabilities>().cnnLite.value = c.cnnLite;
    auto& source = snapshot.get<VideoCapabilities>().sources[1];
    source.isFisheye.value = c.fisheye;
    source.isCeilingMounted.value = c.ceiling;
    std::string result;
    try {
      result = selectFusionConfigPath(snapshot);
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

// The subset holds copies, so the later change to the full snapshot does not reach it.
TEST(ParamSnapshot, SubsetsAreIndependentCopies) {
  FullParamSnapshot full;
  full.get<DeviceInfo>().serialNumber = std::string("ACCC8E000001");
  full.get<VideoCapabilities>().sources[1].isPtz = true;
  ParamSnapshot<DeviceInfo, VideoCapabilities> subset = full;
  full.get<DeviceInfo>().serialNumber = std::string("changed");
  EXPECT_EQ(subset.get<DeviceInfo>().serialNumber.get(), "ACCC8E000001");
  EXPECT_TRUE(subset.get<VideoCapabilities>().sources.at(1).isPtz.get());
}

}  // namespace
}  // namespace scw
