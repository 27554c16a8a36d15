// How each thing in a visual-confirmation frame looks: the style table keyed
// by state, class name, alarm detection state and alarm-duration flag, the
// icon recipes per class, and the factories that build both.
//
//   auto styling = DefaultVisualConfirmationStylingFactory(true).createVisualConfirmationStyling();
//   styling->getStyling(VisualConfirmationState::classes, "human", {true, false}, false)
//   gives element "polygon" with a red, lightly filled style.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "counting/scene/AnalyzedScene.h"
#include "overlay/styles/StreamDrawerAdapterStyles.h"

namespace scw {

// 1 when the active scenario asks for classes, else 0.
enum class VisualConfirmationState : int { noClasses = 0, classes = 1 };

struct SVG_Type {
  VisualConfirmationState state;
  std::string className;  // a class name or an element role ("includeArea")
  AlarmDetectionState alarmDetectionState;
  bool alarmDurationExceeded;

  bool operator==(const SVG_Type& other) const;
  bool operator!=(const SVG_Type& other) const { return !(*this == other); }
};

struct SVG_Styling {
  std::string element;  // "polygon", "polyline" or "rect"
  std::string style;    // "name:value;name:value..."

  // The value after the first "name:" up to the next ";". The last item of a
  // style has no ";" after it and is never found.
  //   lookupAttribute("stroke") on "fill:#FF0000;stroke:#00FF00;x:1" gives "#00FF00"
  std::optional<std::string> lookupAttribute(const std::string& name) const;
};

class VisualConfirmationStyling {
 public:
  VisualConfirmationStyling() = default;
  // Element and style of the alarming default, of the exceeded-alarm default
  // and of the non-alarming default.
  VisualConfirmationStyling(std::string alarmingElement, std::string alarmingStyle, std::string exceededElement,
                            std::string exceededStyle, std::string nonAlarmingElement, std::string nonAlarmingStyle);

  void insertStyling(VisualConfirmationState state, const std::string& className, AlarmDetectionState detection,
                     bool alarmDurationExceeded, const std::string& element, const std::string& style);
  // One entry per member of the set, in the set's order.
  void insertStyling(VisualConfirmationState state, const std::string& className,
                     const std::set<AlarmDetectionState>& detections, bool alarmDurationExceeded,
                     const std::string& element, const std::string& style);

  // The first equal entry, else the alarming (or exceeded-alarm) default for
  // an alarming state, else the non-alarming default.
  std::optional<SVG_Styling> getStyling(VisualConfirmationState state, const std::string& className,
                                        AlarmDetectionState detection, bool alarmDurationExceeded) const;
  // The first equal entry with the flag false, else the alarming default.
  std::optional<SVG_Styling> getCountingStyling(VisualConfirmationState state, const std::string& className,
                                                AlarmDetectionState detection) const;

  std::size_t size() const { return entries_.size(); }

 private:
  std::optional<SVG_Styling> findEntry(const SVG_Type& key) const;

  std::vector<std::pair<SVG_Type, SVG_Styling>> entries_;
  std::optional<SVG_Styling> alarmingDefault_;
  std::optional<SVG_Styling> exceededDefault_;
  std::optional<SVG_Styling> nonAlarmingDefault_;
};

struct VisualConfirmationIcon {
  std::string imageReference;  // the href of the image
  float size;                  // side of the icon's box in frame units
  float imageScale;            // fraction of the box the image covers
  SVG_Styling styling;         // of the thing the icon belongs to
};

class VisualConfirmationIconFactory {
 public:
  struct Recipe {
    std::string imageReference;
    float size;
    float imageScale;
  };

  // Inserts the recipe or replaces the one of that name.
  void addRecipe(std::string name, std::string imageReference, float size, float imageScale);
  std::optional<Recipe> lookupRecipe(const std::string& name) const;
  std::optional<VisualConfirmationIcon> makeIcon(const std::string& name, const SVG_Styling& styling) const;
  std::size_t size() const { return recipes_.size(); }

 private:
  std::unordered_map<std::string, Recipe> recipes_;
};

class VisualConfirmationStylingFactory : public StylingFactory {
 public:
  virtual std::unique_ptr<VisualConfirmationStyling> createVisualConfirmationStyling() const = 0;
  virtual std::unique_ptr<VisualConfirmationIconFactory> createVisualConfirmationIconFactory() const = 0;
  virtual std::unique_ptr<VisualConfirmationIconFactory> createVisualConfirmationAllIconsFactory() const = 0;
};

// The product's table (87 entries, no defaults) and its eight icon recipes.
class DefaultVisualConfirmationStylingFactory : public VisualConfirmationStylingFactory {
 public:
  // useIcons: put icons beside objects (off for the light model).
  explicit DefaultVisualConfirmationStylingFactory(bool useIcons) : useIcons_(useIcons) {}

  std::unique_ptr<VisualConfirmationStyling> createVisualConfirmationStyling() const override;
  // The all-icons factory with useIcons, else an empty one.
  std::unique_ptr<VisualConfirmationIconFactory> createVisualConfirmationIconFactory() const override;
  std::unique_ptr<VisualConfirmationIconFactory> createVisualConfirmationAllIconsFactory() const override;

  bool useIcons() const { return useIcons_; }

 private:
  bool useIcons_;
};

}  // namespace scw
