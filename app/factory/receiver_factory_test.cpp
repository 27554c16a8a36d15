// Which receivers the factory creates, in which order, and how it fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/factory/MessageReceiverFactory.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// File names are appended directly, so the trailing slash is part of the contract. The path is a
// device path: the fixture writes under it through root_, and the load error expected further down
// quotes it in this form.
const std::string fusionDir = "/usr/local/packages/scenewatch/resources/fusion/";
const std::string fontPath = "/usr/local/packages/scenewatch/resources/icon_masks/font_9x12_16x16.png";

// Reads a whole file of the source tree, looking under SW_SOURCE_DIR or, when that is unset, under
// the working directory. A file that cannot be opened gives an empty string and no error here, so
// a wrong directory only shows once the written copy is used.
std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("SW_SOURCE_DIR");
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts what visual confirmation asks of it.
class CountingStylingFactory : public scw::DefaultVisualConfirmationStylingFactory {
 public:
  // The counter is held by reference and must outlive this object. The fixture's stylingCalls_
  // does, since the factories are made and dropped inside a test.
  explicit CountingStylingFactory(int& calls) : DefaultVisualConfirmationStylingFactory(false), calls_(calls) {}
  std::unique_ptr<scw::VisualConfirmationStyling> createVisualConfirmationStyling() const override {
    // A const method may do this because constness covers the reference member, not the int it
    // refers to.
    ++calls_;
    return DefaultVisualConfirmationStylingFactory::createVisualConfirmationStyling();
  }
  std::unique_ptr<scw::VisualConfirmationIconFactory> createVisualConfirmationIconFactory() const override {
    ++calls_;
    return DefaultVisualConfirmationStylingFactory::createVisualConfirmationIconFactory();
  }
  std::unique_ptr<scw::VisualConfirmationIconFactory> createVisualConfirmationAllIconsFactory() const override {
    ++calls_;
    return DefaultVisualConfirmationStylingFactory::createVisualConfirmationAllIconsFactory();
  }

 private:
  // The count lives outside the object because the receiver factory takes the styling factory
  // over, which leaves the test no pointer to ask.
  int& calls_;
};

// The cases fill this by position, so the field order matters: {true, false, true, false} is a
// radar device with health monitoring, without next generation and serializer.
struct Variant {
  bool radar;
  bool nextGen;
  bool health;
  bool serialize;
};

// Turns a variant into a parameter snapshot. A radar is present once the first source has an id;
// otherwise the sources keep their defaults.
scw::MessageReceiverFactory::Params paramsFor(const Variant& v) {
  scw::MessageReceiverFactory::Params params;
  if (v.radar) params.get<scw::RadarCapabilities>().sources[0].radarId.value = 1;
  params.get<scw::FeatureFlags>().isUsingNextGenArchitecture.value.value = v.nextGen;
  params.get<scw::ApplicationCapabilities>().isHealthMonitoringSupported.value = v.health;
  params.get<scw::DebugOptions>().serializeAnalyzedMessages.value = v.serialize;
  // Set for every variant, because createReceivers throws when cnnLite is unset.
  params.get<scw::AnalyticsCapabilities>().cnnLite.value = false;
  params.get<scw::AnalyticsCapabilities>().availableClasses.value = {"human", "car"};
  return params;
}

// Members are built before SetUp and destroyed after TearDown, so the device root, event service
// and log capture exist for as long as the event handler is initialized.
class ReceiverFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    for (const char* name : {"default_config.json", "cnnlite_config.json", "fisheye_config.json", "rvf_config.json"}) {
      root_.writeFile(fusionDir + name, sourceFile(std::string("package/resources/fusion/") + name));
    }
    // The stream-drawer adapter loads its font when built.
    root_.writeFile(fontPath, sourceFile("package/resources/icon_masks/font_9x12_16x16.png"));
    ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
  }
  void TearDown() override { ovk::Event::Handler::deinitialize(); }

  // Gives a pointer because the factory cannot be copied. The styling pointer is declared with the
  // base type since the constructor takes a non-const reference to exactly that type. When the
  // constructor throws, the exception passes straight to the caller and the check on styling is
  // skipped.
  std::unique_ptr<scw::MessageReceiverFactory> factory(const Variant& v, const std::string& fusion = "default_config.json") {
    std::unique_ptr<scw::VisualConfirmationStylingFactory> styling = std::make_unique<CountingStylingFactory>(stylingCalls_);
    auto made = std::make_unique<scw::MessageReceiverFactory>(paramsFor(v), fusionDir + fusion, 3000ms, 1000ms, styling);
    EXPECT_EQ(styling, nullptr) << "the factory takes the styling factory over";
    return made;
  }

  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::log::CaptureForTest log_;
  int stylingCalls_ = 0;
};

TEST_F(ReceiverFactory, CreatesTheReceiversOfEachVariantInDeliveryOrder) {
  // The expected list is put together from groups: the head, one of classic or next generation, an
  // optional health monitor, radar or video fusion, then the tail. With all four flags set that is
  // 6 + 4 + 1 + 3 + 2 = 16 names.
  const Names head = {"idd", "VideoChannelAdapter", "TrackerChannelAdapter", "ScenarioHandler", "ScenarioEventHandler",
                      "MessageBrokerChannelAdapter"};
  const Names classic = {"VisualConfirmationHandler", "StreamDrawerAdapter"};
  const Names nextGen = {"NextGen", "PluginAdapter", "VisualConfirmation", "Overlay"};
  const Names radar = {"RadarChannelAdapter", "RadarVideoFusionChannelAdapter", "RadarTransformChannelAdapter"};
  const Names video = {"FusionChannelAdapter"};
  struct Case {
    Variant variant;
    std::vector<Names> parts;
  };
  // Six of the sixteen combinations; between them each flag occurs both on and off.
  const Case cases[] = {
      {{false, false, true, false}, {head, classic, {"HealthMonitorAdapter"}, video, {"VOD_ChannelAdapter"}}},
      {{false, false, false, true}, {head, classic, video, {"VOD_ChannelAdapter", "SerializerChannelAdapter"}}},
      {{false, true, false, false}, {head, nextGen, video, {"VOD_ChannelAdapter"}}},
      {{true, false, true, false}, {head, classic, {"HealthMonitorAdapter"}, radar, {"VOD_ChannelAdapter"}}},
      {{true, true, false, false}, {head, nextGen, radar, {"VOD_ChannelAdapter"}}},
      {{true, true, true, true},
       {head, nextGen, {"HealthMonitorAdapter"}, radar, {"VOD_ChannelAdapter", "SerializerChannelAdapter"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "radar " << c.variant.radar << " next-gen " << c.variant.nextGen << " health "
                                    << c.variant.health << " serializer " << c.variant.serialize);
    Names expected;
    for (const Names& part : c.parts) expected.insert(expected.end(), part.begin(), part.end());
    // One counter serves all cases, so it starts again from zero before each factory.
    stylingCalls_ = 0;
    Names names;
    // The returned vector lives as long as the loop, but before C++23 the temporary factory is
    // gone before the first pass. The shared pointers keep the receivers alive without it.
    for (const auto& receiver : factory(c.variant)->createReceivers()) names.push_back(receiver->name);
    EXPECT_EQ(names, expected);
    // Next generation asks nothing of the styling factory; otherwise all three.
    EXPECT_EQ(stylingCalls_, c.variant.nextGen ? 0 : 3);
  }
}

TEST_F(ReceiverFactory, AnUnsetDecidingParameterStopsCreation) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. Their auto parameter
    // makes p a dependent name, hence the template keyword before get.
    void (*unset)(scw::MessageReceiverFactory::Params&);
    const char* text;
  };
  const Case cases[] = {
      {[](auto& p) { p.template get<scw::DebugOptions>().serializeAnalyzedMessages.value.reset(); },
       "Parameter value is unset: serializeAnalyzedMessages"},
      {[](auto& p) { p.template get<scw::ApplicationCapabilities>().isHealthMonitoringSupported.value.reset(); },
       "Parameter value is unset: isHealthMonitoringSupported"},
      {[](auto& p) { p.template get<scw::AnalyticsCapabilities>().cnnLite.value.reset(); },
       "Parameter value is unset: cnnLite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Built anew for each case so that a parameter unset by one case is set again in the next.
    auto params = paramsFor({false, false, true, true});
    c.unset(params);
    std::unique_ptr<scw::VisualConfirmationStylingFactory> styling =
        std::make_unique<scw::DefaultVisualConfirmationStylingFactory>(false);
    // Constructed outside the try block: an unset parameter must not stop construction, only
    // createReceivers.
    scw::MessageReceiverFactory made(params, fusionDir + "default_config.json", 3000ms, 1000ms, styling);
    try {
      made.createReceivers();
      ADD_FAILURE() << "created receivers";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

TEST_F(ReceiverFactory, EveryPackagedFusionConfigurationLoads) {
  for (const char* name : {"default_config.json", "cnnlite_config.json", "fisheye_config.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(factory({false, false, false, false}, name));
  }
  // Stricter than the absence of an exception, because it also catches a configuration that loads
  // but logs a message.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ReceiverFactory, ConfigurationsThatCannotBeLoadedOrParsedStopStartUp) {
  // The radar-video fusion configuration is needed even without a radar.
  std::filesystem::remove(root_.at(fusionDir + "rvf_config.json"));
  // The steps of this test share one device root, so what one step removes or writes is still so
  // in the next.
  try {
    factory({false, false, false, false});
    ADD_FAILURE() << "factory made";
  } catch (const std::runtime_error& error) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The library's own reason after "error=" is left open.
    EXPECT_EQ(std::string(error.what()).rfind("Failed to load json from file: " + fusionDir + "rvf_config.json, error=", 0),
              0u)
        << error.what();
  }

  // Valid JSON with both sections present but empty: loading succeeds and parsing then fails on
  // the missing member, which is logged as well as thrown.
  root_.writeFile(fusionDir + "rvf_config.json", R"({"radarVideoFusionInputs": {}, "radarVideoFusionModule": {}})");
  EXPECT_THROW(factory({false, false, false, false}), std::exception);
  EXPECT_TRUE(log_.contains(LOG_ERR, "Failed to parse fusion config: No such key: video\n"));

  // The outer object is never closed, so this text is not JSON at all.
  root_.writeFile(fusionDir + "broken.json", R"({"classificationAnalyzer": {})");
  EXPECT_THROW(factory({false, false, false, false}, "broken.json"), std::runtime_error);

  root_.writeFile(fusionDir + "integer.json", sourceFile("package/resources/fusion/default_config.json"));
  auto text = *root_.readFile(fusionDir + "integer.json");
  // Changes the last precision in the file into an integer. Both literals are 16 characters long,
  // the new one padded with two spaces, so a three-character value such as 0.5 is replaced exactly
  // and the text after it stays intact.
  text.replace(text.rfind("\"precision\": "), std::string("\"precision\": 0.5").size(), "\"precision\": 1  ");
  root_.writeFile(fusionDir + "integer.json", text);
  // The integer 1 equals a valid real, but JsonNode::asReal does not convert, so a whole number
  // must be written as 1.0.
  EXPECT_THROW(factory({false, false, false, false}, "integer.json"), std::exception);
  EXPECT_TRUE(log_.contains(LOG_ERR, "Failed to parse fusion config: JsonNode is not a real number.\n"));
}

}  // namespace
