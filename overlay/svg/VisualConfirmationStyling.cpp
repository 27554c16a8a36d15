/*
 * Decides which SVG element and style string a detected object, area or progress bar gets in a
 * visual confirmation, and which icon goes with it. The default factory fills a list of rows keyed
 * by state, class name, detection state and whether the alarm duration is exceeded; a look-up
 * takes the first row that matches the whole key and otherwise falls back to a default. Row order
 * therefore matters wherever two rows share a key. Icons are kept apart, as recipes by name that
 * are joined with a styling when an icon is made.
 */
#include "overlay/svg/VisualConfirmationStyling.h"

#include "overlay/svg/VisualConfirmationUtils.h"

namespace scw {

// The whole key has to match; there are no wildcards. findEntry relies on this, so a field added
// to the key must be compared here too, or rows differing only in it would hide one another.
bool SVG_Type::operator==(const SVG_Type& other) const {
  return className == other.className && alarmDetectionState == other.alarmDetectionState && state == other.state &&
         alarmDurationExceeded == other.alarmDurationExceeded;
}

// Returns the text between "name:" and the next ';', unchanged. In "fill:#FF0000;" the name fill
// is found at 0, the value begins at 5 and ends before 12, giving "#FF0000". A value with no ';'
// after it counts as not found.
std::optional<std::string> SVG_Styling::lookupAttribute(const std::string& name) const {
  const std::size_t found = style.find(name + ":");
  if (found == std::string::npos) return std::nullopt;
  const std::size_t begin = found + name.size() + 1;
  const std::size_t end = style.find(';', begin);
  if (end == std::string::npos) return std::nullopt;
  return style.substr(begin, end - begin);
}

// The three element and style pairs become the fallbacks that getStyling uses when no row matches.
VisualConfirmationStyling::VisualConfirmationStyling(std::string alarmingElement, std::string alarmingStyle,
                                                     std::string exceededElement, std::string exceededStyle,
                                                     std::string nonAlarmingElement, std::string nonAlarmingStyle)
    : alarmingDefault_(SVG_Styling{std::move(alarmingElement), std::move(alarmingStyle)}),
      exceededDefault_(SVG_Styling{std::move(exceededElement), std::move(exceededStyle)}),
      nonAlarmingDefault_(SVG_Styling{std::move(nonAlarmingElement), std::move(nonAlarmingStyle)}) {}

// Appends without looking for an equal key. Since findEntry searches from the front, a later row
// with the same key never replaces an earlier one.
void VisualConfirmationStyling::insertStyling(VisualConfirmationState state, const std::string& className,
                                              AlarmDetectionState detection, bool alarmDurationExceeded,
                                              const std::string& element, const std::string& style) {
  entries_.emplace_back(SVG_Type{state, className, detection, alarmDurationExceeded}, SVG_Styling{element, style});
}

// Adds one row per detection state in the set, all with the same element and style; an empty set
// adds nothing.
void VisualConfirmationStyling::insertStyling(VisualConfirmationState state, const std::string& className,
                                              const std::set<AlarmDetectionState>& detections,
                                              bool alarmDurationExceeded, const std::string& element,
                                              const std::string& style) {
  for (const AlarmDetectionState& detection : detections)
    insertStyling(state, className, detection, alarmDurationExceeded, element, style);
}

// Searches in insertion order and returns a copy, so the result stays valid when rows are added
// later.
std::optional<SVG_Styling> VisualConfirmationStyling::findEntry(const SVG_Type& key) const {
  for (const auto& [type, styling] : entries_)
    if (type == key) return styling;
  return std::nullopt;
}

// A missing exceeded row does not fall back to the row for the same class without the flag. The
// default table has fence only with false, so an alarming fence whose duration is exceeded gets
// exceededDefault_. For a detection that is not alarming the flag no longer matters once the
// search has failed.
std::optional<SVG_Styling> VisualConfirmationStyling::getStyling(VisualConfirmationState state,
                                                                 const std::string& className,
                                                                 AlarmDetectionState detection,
                                                                 bool alarmDurationExceeded) const {
  if (auto found = findEntry({state, className, detection, alarmDurationExceeded})) return found;
  if (detection.isAlarming()) return alarmDurationExceeded ? exceededDefault_ : alarmingDefault_;
  return nonAlarmingDefault_;
}

// Counting has no exceeded duration, so the key always holds false. Unlike getStyling, this falls
// back to the alarming default whatever the detection state is.
std::optional<SVG_Styling> VisualConfirmationStyling::getCountingStyling(VisualConfirmationState state,
                                                                         const std::string& className,
                                                                         AlarmDetectionState detection) const {
  if (auto found = findEntry({state, className, detection, false})) return found;
  return alarmingDefault_;
}

// A second recipe under the same name replaces the first, the opposite of insertStyling, where the
// first row wins.
void VisualConfirmationIconFactory::addRecipe(std::string name, std::string imageReference, float size,
                                              float imageScale) {
  recipes_[std::move(name)] = Recipe{std::move(imageReference), size, imageScale};
}

std::optional<VisualConfirmationIconFactory::Recipe> VisualConfirmationIconFactory::lookupRecipe(
    const std::string& name) const {
  const auto found = recipes_.find(name);
  if (found == recipes_.end()) return std::nullopt;
  return found->second;
}

// The recipe supplies the picture and its sizes, the caller the styling. A name without a recipe
// gives no icon, which is also how an empty factory turns icons off.
std::optional<VisualConfirmationIcon> VisualConfirmationIconFactory::makeIcon(const std::string& name,
                                                                              const SVG_Styling& styling) const {
  const auto recipe = lookupRecipe(name);
  if (!recipe) return std::nullopt;
  return VisualConfirmationIcon{recipe->imageReference, recipe->size, recipe->imageScale, styling};
}

namespace {

// Filled by position: the initialisers below go to a through k in this order, so a member added or
// moved here needs the same change there. For example, b is red with 0.2 and 2.5, and d is red
// with 0.0, 2.5 and true.
struct SharedStyles {
  std::string a, b, c, d, e, f, g, h, i, j, k;
};

// Built once, on first use; a function-local static is initialised thread-safely.
const SharedStyles& sharedStyles() {
  using VisualConfirmationUtils::createSvgStyle;
  static const SharedStyles styles = [] {
    const std::string red = "#FF0000", blue = "#0000FF", green = "#00FF00", yellow = "#FFFF00", black = "#000000",
                      grey = "#AAAAAA";
    return SharedStyles{createSvgStyle(red, 0.0f, 10.0f, false),   createSvgStyle(red, 0.2f, 2.5f, false),
                        createSvgStyle(red, 0.0f, 2.5f, false),    createSvgStyle(red, 0.0f, 2.5f, true),
                        createSvgStyle(blue, 0.2f, 2.5f, false),   createSvgStyle(blue, 0.0f, 2.5f, false),
                        createSvgStyle(blue, 0.0f, 2.5f, true),    createSvgStyle(green, 0.0f, 2.5f, false),
                        createSvgStyle(yellow, 0.0f, 2.5f, false), createSvgStyle(black, 1.0f, 1.0f, false),
                        createSvgStyle(grey, 0.2f, 1.0f, false)};
  }();
  return styles;
}

// Both halves of the default table loop over these names. A class added here gets its styles from
// that, but its icon needs a recipe of its own further down.
const char* const kVehicleClasses[] = {"car", "truck", "bus", "motorcycle_bicycle", "vehicle_other", "vehicle"};

}  // namespace

// For people and vehicles the alarming rows go in before the notFilteredOut rows. Where the two
// sets share a state, the first row found must be the alarming one; swapped, an alarming human
// would get s.c instead of s.b.
std::unique_ptr<VisualConfirmationStyling> DefaultVisualConfirmationStylingFactory::createVisualConfirmationStyling()
    const {
  const SharedStyles& s = sharedStyles();
  const auto& alarming = AlarmDetectionState::getAlarmingStates();
  const auto& nonAlarming = AlarmDetectionState::getNonAlarmingStates();
  const auto& notFilteredOut = AlarmDetectionState::getNotFilteredOutStates();
  const auto one = VisualConfirmationState::classes;
  const auto zero = VisualConfirmationState::noClasses;

  auto table = std::make_unique<VisualConfirmationStyling>();
  table->insertStyling(one, "fence", alarming, false, "polyline", s.a);
  table->insertStyling(one, "includeArea", alarming, false, "polygon", s.b);
  table->insertStyling(one, "attributeText", alarming, false, "polygon", s.j);
  for (const char* person : {"human", "human_head"}) {
    table->insertStyling(one, person, alarming, false, "polygon", s.b);
    table->insertStyling(one, person, alarming, true, "polygon", s.d);
    table->insertStyling(one, person, notFilteredOut, false, "polygon", s.c);
  }
  // The same pattern as for people, with the blue styles in place of the red ones. Rows with the
  // exceeded flag exist for alarming states only.
  for (const char* vehicle : kVehicleClasses) {
    table->insertStyling(one, vehicle, alarming, false, "polygon", s.e);
    table->insertStyling(one, vehicle, alarming, true, "polygon", s.g);
    table->insertStyling(one, vehicle, notFilteredOut, false, "polygon", s.f);
  }
  table->insertStyling(one, "timeInAreaProgressTrack", notFilteredOut, false, "rect", s.i);
  table->insertStyling(one, "timeInAreaProgressIndicator", notFilteredOut, false, "rect", s.c);
  table->insertStyling(one, "occupancyAlarmProgress", notFilteredOut, false, "rect", s.i);
  table->insertStyling(one, "occupancyAlarmProgressIndicator", notFilteredOut, false, "rect", s.c);
  // Without classes, people, vehicles and unknown objects look alike: s.b (red) when alarming, s.h
  // (green) when not. No row here has the exceeded flag, so such an alarm ends at getStyling's
  // exceeded default.
  auto objectClassInStateZero = [&](const std::string& className) {
    table->insertStyling(zero, className, alarming, false, "polygon", s.b);
    table->insertStyling(zero, className, nonAlarming, false, "polygon", s.h);
  };
  for (const char* className : {"unknown", "human", "human_head"}) objectClassInStateZero(className);
  for (const char* vehicle : kVehicleClasses) objectClassInStateZero(vehicle);
  table->insertStyling(zero, "fence", alarming, false, "polyline", s.a);
  table->insertStyling(zero, "includeArea", alarming, false, "polygon", s.b);
  table->insertStyling(zero, "attributeText", alarming, false, "polygon", s.j);
  table->insertStyling(zero, "timeInAreaProgressTrack", notFilteredOut, false, "rect", s.i);
  table->insertStyling(zero, "timeInAreaProgressIndicator", notFilteredOut, false, "rect", s.c);
  table->insertStyling(one, "textBackground", alarming, false, "rect", s.k);
  return table;
}

std::unique_ptr<VisualConfirmationIconFactory>
DefaultVisualConfirmationStylingFactory::createVisualConfirmationIconFactory() const {
  // With icons switched off the caller still gets a factory, only without recipes, so it needs no
  // null check and makeIcon finds nothing.
  if (useIcons_) return createVisualConfirmationAllIconsFactory();
  return std::make_unique<VisualConfirmationIconFactory>();
}

std::unique_ptr<VisualConfirmationIconFactory>
DefaultVisualConfirmationStylingFactory::createVisualConfirmationAllIconsFactory() const {
  auto icons = std::make_unique<VisualConfirmationIconFactory>();
  // vehicle_other and vehicle share one picture. There is no recipe for unknown, so such an object
  // gets no icon.
  const std::pair<const char*, const char*> recipes[] = {
      {"motorcycle_bicycle", "./assets/icon_bike_mc.png"},
      {"bus", "./assets/icon_bus.png"},
      {"car", "./assets/icon_car.png"},
      {"human", "./assets/icon_human.png"},
      {"human_head", "./assets/icon_missing_hard_hat.png"},
      {"truck", "./assets/icon_truck.png"},
      {"vehicle_other", "./assets/icon_vehicle.png"},
      {"vehicle", "./assets/icon_vehicle.png"},
  };
  for (const auto& [name, reference] : recipes) icons->addRecipe(name, reference, 0.05f, 0.95f);
  return icons;
}

}  // namespace scw
