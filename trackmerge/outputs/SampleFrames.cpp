/*
 * Builds an invented FusedScene and passes it through the same scene description code that serves
 * other scenes, so a sample follows any change of that format. One SampleObjectTemplate is handed
 * from object to object within a call, which gives each object its own id and a falling score.
 */
#include "trackmerge/outputs/SampleFrames.h"

#include "trackmerge/outputs/SceneDescription.h"

namespace trackmerge {

// 159 bytes: one grey pixel, baseline, a single 8-bit component, optimised
// Huffman tables.
const char* const kSampleImage =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQERMUFRUVDA8XGBYU"
    "GBIUFRT/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAAAP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AP//Z";

namespace {

// Does not show up in the text, since the frame builder does not read the channel.
constexpr int kSampleChannel = -1;
constexpr std::int64_t kSampleTimestamp = 893044411;  // steady clock, microseconds
// A percentage; the description writes it as a likelihood of about 0.8.
constexpr float kAttributeScore = 80.0f;

FusedScene sampleScene() {
  FusedScene scene;
  scene.channel = kSampleChannel;
  scene.timestamp = kSampleTimestamp;
  return scene;
}

std::vector<ClassScore> scored(const std::vector<std::string>& values) {
  std::vector<ClassScore> scores;
  for (const auto& value : values) scores.push_back({value, kAttributeScore});
  return scores;
}

}  // namespace

FusedSceneObject makeSampleObject(SampleObjectTemplate& sample, const std::string& className,
                                  const std::map<std::string, std::vector<std::string>>& attributes,
                                  bool withSampleImage) {
  FusedSceneObject object;
  object.isCurrent = true;
  object.id = sample.nextId++;
  object.shape = sample.shape;
  object.timestamp = sample.timestamp;
  if (withSampleImage) object.snapshot = ObjectSnapshot{kSampleImage, object.shape};
  // Lowered before use, so the first object gets 75, the second 70 and the fifteenth 5. From the
  // sixteenth on the score is held at 1.
  sample.nextScore -= 5.0f;
  object.classes.push_back({className, sample.nextScore >= 1.0f ? sample.nextScore : 1.0f});
  if (auto found = attributes.find("vehicle_color"); found != attributes.end()) {
    object.colors = scored(found->second);
  }
  for (const auto& [key, upper] : {std::pair{"clothing_upper_color", true}, std::pair{"clothing_lower_color", false}}) {
    const auto found = attributes.find(key);
    if (found == attributes.end()) continue;
    // Created only when one of the two keys is found, so that classes without clothing attributes
    // get no "HumanBody".
    if (!object.clothingColors) object.clothingColors = ClothingColors{};
    auto& list = upper ? object.clothingColors->upper : object.clothingColors->lower;
    for (const auto& score : scored(found->second)) list.push_back(score);
  }
  return object;
}

std::string makeSampleFrame(const ClassAttributeMap& classes, bool withSampleImage) {
  FusedScene scene = sampleScene();
  SampleObjectTemplate sample;
  sample.shape = ovk::Geometry::Polygon(-0.6f, -0.2f, 0.2f, 0.6f);
  sample.timestamp = kSampleTimestamp;
  for (const auto& [className, attributes] : classes) {
    scene.objects.push_back(makeSampleObject(sample, className, attributes, withSampleImage));
  }
  // Makes the sample show an "ObjectTree" with a "Delete" list. Id 1 cannot clash with the
  // objects, whose ids start at 101.
  scene.deletedIds.insert(1);
  // The flag keeps every colour of an attribute; with false only the first would be considered.
  return dumpSceneDescription(buildSceneDescriptionFrame(scene, true));
}

std::string makeSampleFrame(bool withSampleImage) {
  return makeSampleFrame(getClassAttributeMap(getVodInfoUsingOvk()), withSampleImage);
}

// Without deleted ids, merges or splits the "ObjectTree" key is left out. The flag has no effect
// when there are no objects.
std::string makeEmptySampleFrame() { return dumpSceneDescription(buildSceneDescriptionFrame(sampleScene(), false)); }

}  // namespace trackmerge
