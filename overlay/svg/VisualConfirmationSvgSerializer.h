// Turns one scenario's part of a scene into visual-confirmation frame bodies:
// object outlines, icons, attribute texts, progress bars, remembered trails
// and, per scene kind, the count table, the occupancy label box and the
// include area. Elements are packed into chunks of at most 0x8000
// characters; an element longer than that is left out. SvgDoc wraps one chunk
// into a whole SVG document.
//
//   auto chunks = serializer.serialize(objects, timestamp, state, 0, 1.0f, {"human"});
//   SvgDoc(transform, chunks.front()).toString()
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "config/ConfigTypes.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "overlay/svg/VisualConfirmationStyling.h"
#include "overlay/svg/VisualConfirmationUtils.h"

namespace scw {

class SvgDoc {
 public:
  SvgDoc() = default;
  // The frame header and the transform, then the body when it is not empty.
  SvgDoc(const std::string& transform, const std::string& body);
  SvgDoc& operator+=(const std::string& part);
  // "<svg><desc></desc></svg>" without parts.
  std::string toString() const;

 private:
  std::vector<std::string> parts_;
  std::string header_;
};

class VisualConfirmationSvgSerializer {
 public:
  static constexpr std::size_t kMaxChunkLength = 0x8000;
  using Chunks = std::vector<std::string>;
  using Trails = std::map<int, VisualConfirmationUtils::VisualConfirmationTrail>;
  using Segments = std::vector<ovk::Geometry::Polyline>;
  using Threshold = std::tuple<Config::OccupancyThresholdOperator, int>;

  VisualConfirmationSvgSerializer(VisualConfirmationStyling styling, VisualConfirmationIconFactory icons,
                                  VisualConfirmationIconFactory allIcons);
  virtual ~VisualConfirmationSvgSerializer() = default;

  virtual Chunks serialize(const std::vector<AnalyzedSceneObject>& objects, long long timestamp,
                           VisualConfirmationState state, int rotation, float aspectRatio,
                           const std::set<std::string>& requestedClasses);
  virtual Chunks serializeCountScene(const std::vector<CountSceneObject>& objects, long long timestamp,
                                     VisualConfirmationState state, int rotation, float aspectRatio,
                                     const std::set<std::string>& requestedClasses,
                                     const std::map<std::string, int>& counts,
                                     std::optional<std::reference_wrapper<const Segments>> segments,
                                     std::optional<FenceAlarmDirection> direction);
  virtual Chunks serializeOccupancyInAreaScene(const std::vector<CountSceneObject>& objects, long long timestamp,
                                               VisualConfirmationState state, int rotation, float aspectRatio,
                                               const std::set<std::string>& requestedClasses,
                                               const std::map<std::string, int>& occupancies,
                                               const ovk::Geometry::Polygon& includeArea,
                                               OccupancyInArea::AlarmStatus status, std::optional<float> progress,
                                               std::optional<Threshold> threshold);
  virtual const VisualConfirmationStyling& getVisualConfirmationStyling() const { return styling_; }

  std::vector<std::string> serializeCountObjects(const std::vector<CountSceneObject>& objects, long long timestamp,
                                                 VisualConfirmationState state, int rotation, float aspectRatio,
                                                 const std::set<std::string>& requestedClasses);
  // The remembered trails, aged to now (microseconds); blocked points of the
  // objects drawn in this frame are left out.
  std::string presentTrail(long long now, const std::set<int>& drawnIds);
  void clearTrail() { trails_.clear(); }
  // Starts a new chunk when the element would take the last one past 0x8000.
  static void appendToChunks(Chunks& chunks, const std::string& element);
  static void updateTrail(const std::variant<AnalyzedSceneObject, CountSceneObject>& object,
                          const SVG_Styling& styling, Trails& trails);

  const Trails& trailsForTest() const { return trails_; }

  bool trailsEnabled = false;
  std::chrono::seconds trailDuration{10};

 private:
  std::vector<std::pair<VisualConfirmationIcon, std::string>> countRows(VisualConfirmationState state,
                                                                        const std::map<std::string, int>& counts) const;
  std::string attributeText(const AnalyzedSceneObject& object) const;

  VisualConfirmationStyling styling_;
  VisualConfirmationIconFactory icons_;
  VisualConfirmationIconFactory allIcons_;
  Trails trails_;
};

}  // namespace scw
