/*
 * Checks how a product manifest and the configuration files it lists turn into capability and flag
 * values. The fixture writes both below a temporary device root, and provided() then builds a
 * provider for one product id and asks it for one type of values, so the files have to be written
 * before that call. The last two tests build the provider themselves: one to catch what it throws,
 * the other to resolve it together with a device provider.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/constants/Constants.h"
#include "app/params/ParamResolver.h"
#include "app/providers/ProductProvider.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

// A product tree under a temporary device root: the manifest and its files.
class ProductFiles : public ::testing::Test {
 protected:
  void manifest(const std::string& text) { root_.writeFile(productManifestFilePath, text); }
  // Manifest entries name their files relative to this product directory.
  void config(const std::string& name, const std::string& text) {
    root_.writeFile(resourcesPath + "/product/" + name, text);
  }

  // Builds a new provider on each call, so a test can rewrite the manifest between calls. It
  // expects exactly one callback, even for a product the manifest does not list, and returns a
  // copy of the values.
  template <typename T>
  T provided(const std::string& productId) {
    ProductProvider provider(productManifestFilePath, productId);
    T result;
    int calls = 0;
    static_cast<ParamProvider<T>&>(provider).provide([&](T& values) {
      result = values;
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return result;
  }

  // gtest constructs the fixture anew for each test, so each one starts with its own root.
  ovk::testing::TempDeviceRoot root_;
};

// The files apply in list order and a key missing from a later file keeps its value: hasReId goes
// from true to false, while the channel count stays 2.
TEST_F(ProductFiles, LaterConfigurationFilesWinForWhatTheySet) {
  manifest(R"({"Q1656": ["base.json", "model.json"], "OTHER": "other.json"})");
  config("base.json", R"({"analytics": {"hasReId": true, "maxConcurrentDetectorChannels": 2,
                                         "availableProfiles": ["video"]}})");
  config("model.json", R"({"analytics": {"hasReId": false, "availableProfiles": []}})");
  const auto analytics = provided<AnalyticsCapabilities>("Q1656");
  EXPECT_FALSE(analytics.hasReId.get());
  EXPECT_EQ(analytics.maxConcurrentDetectorChannels.get(), 2);
  // An empty list in the later file does not clear the earlier one, so "video" from base.json
  // remains.
  EXPECT_EQ(analytics.availableProfiles.get(), std::set<std::string>{"video"});
  EXPECT_FALSE(analytics.cnnLite.isSet());
}

TEST_F(ProductFiles, ListsTakeArraysObjectsStringsAndNull) {
  struct Case {
    const char* entry;
    std::optional<bool> hasReId;
  };
  // The two files disagree on hasReId, so the result shows which was applied last. The array ends
  // with b.json and gives false; the object applies "1" (b.json) before "2" (a.json) and gives
  // true.
  config("a.json", R"({"analytics": {"hasReId": true}})");
  config("b.json", R"({"analytics": {"hasReId": false}})");
  const Case cases[] = {
      {R"(["a.json", "b.json"])", false},
      {R"({"2": "a.json", "1": "b.json"})", true},  // member order is by name
      {R"("a.json")", true},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    manifest(std::string(R"({"P": )") + c.entry + "}");
    EXPECT_EQ(provided<AnalyticsCapabilities>("P").hasReId.value, c.hasReId) << c.entry;
  }
  // An unlisted id and an empty id are not errors: the callback still comes, with nothing set.
  EXPECT_FALSE(provided<AnalyticsCapabilities>("unlisted").hasReId.isSet());
  EXPECT_FALSE(provided<AnalyticsCapabilities>("").hasReId.isSet());
}

// One entry is filled for source after source without being reset, so a value stays until a later
// source sets it again. The order of the keys therefore matters: in numeric order, source 2 would
// follow source 1 and inherit isFisheye as true instead of false.
TEST_F(ProductFiles, SourcesCarryTheWorkingEntryInTextOrder) {
  manifest(R"({"P": ["video.json"]})");
  config("video.json", R"({"video": {"sources": {"2": {"isPanoramic": true}, "1": {"isFisheye": true},
                                                  "10": {"isFisheye": false}}}})");
  const auto video = provided<VideoCapabilities>("P");
  // Text order: "1", "10", "2".
  EXPECT_TRUE(video.sources.at(1).isFisheye.get());
  // Source 1 is filled first, before "2" sets isPanoramic, so it has nothing to inherit.
  EXPECT_FALSE(video.sources.at(1).isPanoramic.isSet());
  EXPECT_FALSE(video.sources.at(10).isFisheye.get());
  EXPECT_FALSE(video.sources.at(2).isFisheye.get());  // carried over from "10"
  EXPECT_TRUE(video.sources.at(2).isPanoramic.get());
}

TEST_F(ProductFiles, ApplicationAndFlagsReadOnlyTheirOwnMembers) {
  manifest(R"({"P": ["app.json"]})");
  config("app.json", R"({"application": {"supportLineCrossing": false, "supportTimeInArea": false},
                         "flags": {"isTimeInAreaEnabled": {"alwaysOn": true, "isExposed": true, "value": false},
                                   "isUnknownFlag": {"alwaysOn": true}}})");
  const auto application = provided<ApplicationCapabilities>("P");
  // The file does set supportLineCrossing, but the provider does not take that member from it.
  EXPECT_FALSE(application.supportLineCrossing.isSet());
  EXPECT_FALSE(application.supportTimeInArea.get());
  const auto flags = provided<FeatureFlags>("P");
  EXPECT_TRUE(flags.isTimeInAreaEnabled.alwaysOn.get());
  EXPECT_TRUE(flags.isTimeInAreaEnabled.isExposed.get());
  // Of a flag's members, alwaysOn and isExposed are taken and value is ignored. The unknown flag
  // in the same file is passed over without an error.
  EXPECT_FALSE(flags.isTimeInAreaEnabled.value.isSet());
  EXPECT_FALSE(flags.isAutocalibrationEnabled.alwaysOn.isSet());
}

TEST_F(ProductFiles, BrokenProductDataEndsTheStartUp) {
  struct Case {
    const char* label;
    const char* manifestText;  // null: no manifest file
    const char* configText;    // null: no configuration file
    const char* provides;      // "video" or "analytics"
    const char* error;         // expected what(), or a prefix followed by '*'
  };
  // A missing manifest gets a message with its path, whereas a missing configuration file shows up
  // as the JSON library's parse error. The text "stoi" and the bracketed messages come from the
  // libraries, so changing a library can change them.
  const Case cases[] = {
      {"missing manifest", nullptr, "{}", "analytics",
       "Error parsing file product manifest file, path: /usr/local/packages/scenewatch/resources/product/"
       "product_manifest.json"},
      {"manifest not JSON", "{", "{}", "analytics", "Error parsing file product manifest file, path: *"},
      {"missing configuration", R"({"P": ["c.json"]})", nullptr, "analytics", "[json.exception.parse_error*"},
      {"list element not a string", R"({"P": [1]})", "{}", "analytics", "[json.exception.type_error*"},
      {"source key without digits", R"({"P": ["c.json"]})", R"({"video": {"sources": {"x": {}}}})", "video", "stoi"},
      {"sources not an object", R"({"P": ["c.json"]})", R"({"video": {"sources": []}})", "video",
       "[json.exception.type_error.302] type must be object, but is array"},
      {"boolean of the wrong type", R"({"P": ["c.json"]})", R"({"analytics": {"hasReId": "yes"}})", "analytics",
       "[json.exception.type_error*"},
  };
  for (const auto& c : cases) {
    ovk::testing::TempDeviceRoot root;
    if (c.manifestText) root.writeFile(productManifestFilePath, c.manifestText);
    if (c.configText) root.writeFile(resourcesPath + "/product/c.json", c.configText);
    // Stays in place if nothing throws, so the comparison below then fails with a readable text.
    std::string error = "(no exception)";
    try {
      // Construction is inside the try as well, so the test does not care whether the constructor
      // or provide throws.
      ProductProvider provider(productManifestFilePath, "P");
      if (std::string(c.provides) == "video") {
        static_cast<ParamProvider<VideoCapabilities>&>(provider).provide([](VideoCapabilities&) {});
      } else {
        static_cast<ParamProvider<AnalyticsCapabilities>&>(provider).provide([](AnalyticsCapabilities&) {});
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::string expected = c.error;
    if (expected.back() == '*') {
      // rfind with position 0 can match at the start only, which makes this a prefix test with the
      // '*' cut off.
      EXPECT_EQ(error.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << c.label << ": " << error;
    } else {
      EXPECT_EQ(error, expected) << c.label;
    }
  }
}

// With one device source, both sides have the key set {1}, so source 1 keeps the device's name and
// takes isFisheye from the product. With two, {1, 2} differs from {1} and the product's map
// replaces the device's: the name is lost and source 2 disappears.
TEST_F(ProductFiles, SameSourceKeysMergeIntoTheDeviceOthersReplaceIt) {
  manifest(R"({"P": ["c.json"]})");
  config("c.json", R"({"video": {"sources": {"1": {"isFisheye": true}}}})");
  for (int deviceSources : {1, 2}) {
    ParamResolver resolver;
    class Device : public ParamProvider<VideoCapabilities> {
     public:
      explicit Device(int count) : count_(count) {}
      void provide(std::function<void(VideoCapabilities&)> callback) override {
        VideoCapabilities video;
        for (int id = 1; id <= count_; ++id) {
          video.sources[id].name = std::string("Camera");
          video.sources[id].isFisheye = false;
        }
        callback(video);
      }

     private:
      int count_;
    } device(deviceSources);
    ProductProvider product(productManifestFilePath, "P");
    resolver.addProvider<VideoCapabilities>(device, 1);
    resolver.addProvider<VideoCapabilities>(product, 2);
    const auto video = resolver.resolve().get<VideoCapabilities>();
    EXPECT_TRUE(video.sources.at(1).isFisheye.get()) << deviceSources;
    // Only the device provider sets a name, so its presence shows whether the entries were merged
    // or replaced.
    EXPECT_EQ(video.sources.at(1).name.isSet(), deviceSources == 1) << deviceSources;
    EXPECT_EQ(video.sources.size(), 1u) << deviceSources;
  }
}

}  // namespace
}  // namespace scw
