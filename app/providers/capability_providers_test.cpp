/*
 * Runs the capability and feature-flag providers on simulated devices and checks the values they
 * hand to their callbacks. Files under a temporary device root and a fixed chip string stand in
 * for the device, and the root has to exist before a provider reads from it. Feature flags from
 * files and chips go through resolvedFlags, which layers three providers in a resolver; the other
 * values are taken straight from provide. Some providers serve several value types, so a
 * static_cast to one ParamProvider base picks the provide to call.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app/constants/Constants.h"
#include "app/params/ParamResolver.h"
#include "app/providers/CapabilityProviders.h"
#include "app/providers/NemraProvider.h"
#include "overlay/StreamDrawer.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

// Answers a single parameter with the given chip name; every other name reads as an empty string.
class ChipReader : public SetstoreReader {
 public:
  explicit ChipReader(std::string chip) : chip_(std::move(chip)) {}
  std::string readString(const std::string& name) const override {
    return name == "root.Properties.System.Soc" ? chip_ : "";
  }

 private:
  std::string chip_;
};

// The default, package-file and chip providers resolved together, as start-up
// registers them for the feature flags.
FeatureFlags resolvedFlags(const std::string& chip) {
  DefaultProvider defaults;
  FileSystemProvider files;
  ChipReader reader(chip);
  ChipsetProvider chipset(reader);
  ParamResolver resolver;
  // The file's layer at 3 overrides the defaults at 1: a stored isAutocalibrationEnabled of true
  // turns on a flag that is off without a file.
  resolver.addProvider<FeatureFlags>(defaults, 1);
  resolver.addProvider<FeatureFlags>(files, 3);
  resolver.addProvider<FeatureFlags>(chipset, 4);
  return resolver.resolve().get<FeatureFlags>();
}

// The chip is empty in every case, so the differences come from the file. A missing file and one
// that is not JSON both log that no flags are stored, while [1, 2] is valid JSON without any
// flags: it yields the same defaults, but without that message.
TEST(FileSystemProvider, FeatureFlagFileSetsValuesUnderTheDefaults) {
  struct Case {
    const char* file;  // null: no file
    bool timeInArea, autocalibration, loggedNoFlags;
  };
  const Case cases[] = {
      {R"({"isTimeInAreaEnabled": false})", true, false, false},  // always on wins
      {R"({"isAutocalibrationEnabled": true})", true, true, false},
      {"[1, 2]", true, false, false},
      {nullptr, true, false, true},
      {"not json", true, false, true},
  };
  for (const auto& c : cases) {
    ovk::testing::TempDeviceRoot root;
    if (c.file) root.writeFile(featureFlagsFilePath, c.file);
    // The capture must be in place before the flags are resolved, because the message is logged
    // during that call.
    ovk::log::CaptureForTest log;
    const FeatureFlags flags = resolvedFlags("");
    const std::string label = c.file ? c.file : "(none)";
    EXPECT_EQ(flags.isTimeInAreaEnabled.isEnabled(), c.timeInArea) << label;
    EXPECT_EQ(flags.isAutocalibrationEnabled.isEnabled(), c.autocalibration) << label;
    EXPECT_FALSE(flags.isPPEMonitoringEnabled.isEnabled()) << label;
    EXPECT_EQ(log.contains(LOG_INFO, "No feature flags stored, using default values\n"), c.loggedNoFlags) << label;
  }
}

// A flag of the wrong type is not replaced by its default: the JSON library's type_error passes
// through the resolver to the caller.
TEST(FileSystemProvider, ANonBooleanFlagEndsTheStartUp) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile(featureFlagsFilePath, R"({"isPPEMonitoringEnabled": "yes"})");
  EXPECT_THROW(resolvedFlags(""), nlohmann::json::type_error);
}

// The HTTP API stores this one flag as sent.
TEST(FileSystemProvider, ANonBooleanArchitectureFlagReadsAsOffWithAWarning) {
  // Each value is raw JSON text spliced into the file, so these are a number, a string, null and a
  // real boolean.
  for (const char* value : {"1", "\"yes\"", "null", "true"}) {
    ovk::testing::TempDeviceRoot root;
    root.writeFile(featureFlagsFilePath, std::string(R"({"isTimeInAreaEnabled": false, "isUsingNextGenArchitecture": )") +
                                             value + "}");
    ovk::log::CaptureForTest log;
    const FeatureFlags flags = resolvedFlags("");
    // Just one value in the list is a boolean, and it is true, so this one variable gives the
    // expected flag and, negated, the expected warning. Adding false to the list would need
    // separate expectations, since it is a boolean that reads as off.
    const bool boolean = std::string(value) == "true";
    EXPECT_EQ(flags.isUsingNextGenArchitecture.isEnabled(), boolean) << value;
    EXPECT_EQ(log.contains(LOG_WARNING, "Feature flag isUsingNextGenArchitecture is not a boolean, using false\n"),
              !boolean)
        << value;
  }
}

TEST(FileSystemProvider, DebugSettingsSetTheSerializerOptionOrAreSkipped) {
  struct Case {
    const char* file;
    std::optional<bool> serialize;
    bool warned;
  };
  const Case cases[] = {
      {R"({"serializeAnalyzedMessages": true})", true, false},
      {R"({"other": 1})", std::nullopt, false},
      {nullptr, std::nullopt, true},
      {"{", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ovk::testing::TempDeviceRoot root;
    if (c.file) root.writeFile(debugSettingsFilePath, c.file);
    ovk::log::CaptureForTest log;
    FileSystemProvider files;
    // A callback that never ran and an option left unset both leave serialize empty; the call
    // count tells them apart.
    int calls = 0;
    std::optional<bool> serialize;
    static_cast<ParamProvider<DebugOptions>&>(files).provide([&](DebugOptions& options) {
      ++calls;
      serialize = options.serializeAnalyzedMessages.value;
      EXPECT_FALSE(options.logFps.isSet());
    });
    const std::string label = c.file ? c.file : "(none)";
    EXPECT_EQ(serialize, c.serialize) << label;
    // A file that cannot be read or parsed gives a warning and no callback. A parsed file gives
    // one callback, even {"other": 1}, which sets nothing.
    EXPECT_EQ(calls, c.warned ? 0 : 1) << label;
    EXPECT_EQ(log.contains(LOG_WARNING,
                           "Failed to parse debug settings file with path: "
                           "/usr/local/packages/scenewatch/resources/debug_settings.json Will not use any debug "
                           "options.\n"),
              c.warned)
        << label;
  }
}

// PPE exposure goes along with re-identification in all five rows, but region of interest does
// not: the Corvex-8 has all three, while an unknown or empty chip name exposes region of interest
// alone.
TEST(ChipsetProvider, KnownChipsHaveReIdAndDecideWhatIsExposed) {
  struct Case {
    const char* chip;
    bool reId, ppeExposed, roiExposed;
  };
  const Case cases[] = {{"Mediatek MT8139", true, true, false},
                        {"Ambarella CV25", true, true, false},
                        {"Orvane Corvex-8", true, true, true},
                        {"Some Other SoC", false, false, true},
                        {"", false, false, true}};
  for (const auto& c : cases) {
    ovk::testing::TempDeviceRoot root;
    ChipReader reader(c.chip);
    ChipsetProvider chipset(reader);
    bool reId = false;
    static_cast<ParamProvider<AnalyticsCapabilities>&>(chipset).provide(
        [&](AnalyticsCapabilities& a) { reId = a.hasReId.get(); });
    // Exposure is read after resolving, so these checks also cover how the chip's layer combines
    // with the defaults and the file layer.
    const FeatureFlags flags = resolvedFlags(c.chip);
    EXPECT_EQ(reId, c.reId) << c.chip;
    EXPECT_EQ(flags.isPPEMonitoringEnabled.isExposed.get(), c.ppeExposed) << c.chip;
    EXPECT_EQ(flags.isVodRegionOfInterestEnabled.isExposed.get(), c.roiExposed) << c.chip;
  }
}

// A drawer that accepts any setup, draws nothing and gives a fixed answer to the one question the
// provider asks.
class FixedDrawer : public StreamDrawerImpl {
 public:
  explicit FixedDrawer(bool answer) : answer_(answer) {}
  bool setup(const std::map<int, float>&, const std::map<int, std::vector<ovk::Resolution>>&) override { return true; }
  // The renderable is passed by value, so it is destroyed with the call; the vector overloads
  // leave their elements with the caller.
  void render(std::unique_ptr<StreamDrawer::Renderable>, int) override {}
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>&, int) override {}
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>&, int, bool) override {}
  bool canDrawInSpecifiedResolutions() override { return answer_; }

 private:
  bool answer_;
};

TEST(StreamDrawerProvider, AsksTheInstalledDrawer) {
  // One provider serves the whole test while the drawer changes beneath it, so it has to look the
  // drawer up at each provide call rather than keep the one found at construction.
  StreamDrawerProvider provider;
  // The installed drawer outlives a test, so it is cleared first; otherwise the expected exception
  // would depend on what ran before.
  setStreamDrawerImpl(nullptr);
  EXPECT_THROW(provider.provide([](ApplicationCapabilities&) {}), std::runtime_error);
  for (bool answer : {true, false}) {
    FixedDrawer drawer(answer);
    setStreamDrawerImpl(&drawer);
    std::optional<bool> provided;
    provider.provide([&](ApplicationCapabilities& a) { provided = a.canDrawInSpecifiedResolutions.value; });
    EXPECT_EQ(provided, answer);
  }
  // The last drawer was destroyed with its loop pass, so the pointer must not stay installed for
  // later tests.
  setStreamDrawerImpl(nullptr);
}

}  // namespace
}  // namespace scw

namespace scw {
namespace {

TEST(NemraProvider, AFullModelDeviceAnywhereInTheListMeansNoCnnLite) {
  struct Case {
    const char* label;
    const char* conf;  // null: no file
    std::optional<bool> cnnLite;  // empty: start-up ends
    const char* warning;
  };
  // In "no list" the configured full-model device does not count, because listing the devices
  // fails: the result is cnnLite with a warning, the same value as for a device list without a
  // full model.
  const Case cases[] = {
      {"full and unknown", "device=mt-dlpu-native\ndevice=some-cpu\n", false, nullptr},
      {"unknown only", "device=some-cpu\n", true, nullptr},
      {"no file", nullptr, true, nullptr},
      {"no list", "list=fail\ndevice=mt-dlpu-native\n", true, "No nemra devices found.\n"},
      // An unreadable name is skipped: the full-model device after it counts.
      {"unnamed first", "device-unnamed\ndevice=ambarella-cvflow\n", false,
       "Could not retrieve nemra device name at index 0 (3): Device name not available\n\n"},
      {"service down", "service=down\n", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    ovk::testing::TempDeviceRoot root;
    if (c.conf) root.writeFile("/sim/inference.conf", c.conf);
    ovk::log::CaptureForTest log;
    NemraProvider nemra;
    std::optional<bool> cnnLite, subclasses, occupancyExposed, occupancyAlwaysOn;
    // Both calls are inside the try, so an exception from the first skips the second and leaves
    // all four optionals empty.
    try {
      static_cast<ParamProvider<AnalyticsCapabilities>&>(nemra).provide([&](AnalyticsCapabilities& a) {
        cnnLite = a.cnnLite.value;
        subclasses = a.subclassesAvailable.value;
      });
      static_cast<ParamProvider<FeatureFlags>&>(nemra).provide([&](FeatureFlags& f) {
        occupancyExposed = f.isOccupancyInAreaEnabled.isExposed.value;
        occupancyAlwaysOn = f.isOccupancyInAreaEnabled.alwaysOn.value;
      });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unable to resolve detector type") << c.label;
    }
    // This also checks which cases threw: cnnLite stays empty after an exception, which matches
    // "service down" and no other row.
    EXPECT_EQ(cnnLite, c.cnnLite) << c.label;
    // The checks below dereference c.cnnLite, so the case without a value has to stop here.
    if (!c.cnnLite) continue;
    // With cnnLite false, subclasses are available and the provider leaves both occupancy values
    // unset for other layers to decide. With cnnLite true, subclasses are off and occupancy is
    // exposed but not always on.
    EXPECT_EQ(subclasses, !*c.cnnLite) << c.label;
    EXPECT_EQ(occupancyExposed, *c.cnnLite ? std::optional<bool>(true) : std::nullopt) << c.label;
    EXPECT_EQ(occupancyAlwaysOn, *c.cnnLite ? std::optional<bool>(false) : std::nullopt) << c.label;
    if (c.warning) {
      EXPECT_TRUE(log.contains(LOG_WARNING, c.warning)) << c.label;
    }
  }
}

}  // namespace
}  // namespace scw
