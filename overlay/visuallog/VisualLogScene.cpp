/*
 * Covers the visual log from recorded shapes to drawable entries. A builder copies its active
 * name, colour, time and velocity into each record, so a later setter call affects only records
 * added after it. build() filters the records by name, resolves text anchors, moves positions to
 * the drawing time, applies the scale and returns entries, which a visitor walks through accept().
 * The tag filter scans a pattern with small parsers of its own before std::regex compiles it,
 * because some patterns would take far too long to build or match.
 */
#include "overlay/visuallog/VisualLogScene.h"

#include <algorithm>
#include <utility>

namespace scw {

using Point = ovk::Geometry::PointType<float>;

// Each override passes its own concrete type, so a visitor holding only VisualLogEntry pointers
// gets the matching call without a cast.
void VisualLogLineEntry::accept(VisualLogEntryVisitor& visitor) const { visitor.visitLine(*this); }
void VisualLogPointEntry::accept(VisualLogEntryVisitor& visitor) const { visitor.visitPoint(*this); }
void VisualLogCircleEntry::accept(VisualLogEntryVisitor& visitor) const { visitor.visitCircle(*this); }
void VisualLogTextEntry::accept(VisualLogEntryVisitor& visitor) const { visitor.visitText(*this); }

Point VisualLogAnchorPoint::resolveAnchorPoint(int rotation, bool mirrored) const {
  if (type == CenteredIn) {
    // The centre stays put when a box is turned or mirrored about itself, so neither argument
    // matters here. boost::get throws boost::bad_get if the target holds a point.
    const auto& box = boost::get<ovk::Geometry::Box>(target);
    return {(box.left + box.right) / 2.0f, (box.top + box.bottom) / 2.0f};
  }
  if (type == AtPoint) return boost::get<Point>(target);
  const auto& box = boost::get<ovk::Geometry::Box>(target);
  const float x0 = box.left;
  const float y0 = box.top;
  const float x1 = box.right;
  const float y1 = box.bottom;
  // Per corner type, the corner at rotations 0, 90, 180 and 270.
  static const int corners[4][4] = {{0, 1, 3, 2}, {2, 0, 1, 3}, {1, 3, 2, 0}, {3, 2, 0, 1}};
  // Corners are numbered 0 (x0, y0), 1 (x0, y1), 2 (x1, y0) and 3 (x1, y1). TopLeftOf at 90 reads
  // corners[0][1] = 1, which is (x0, y1).
  const Point at[4] = {{x0, y0}, {x0, y1}, {x1, y0}, {x1, y1}};
  Point point{0.0f, 0.0f};
  if (type >= TopLeftOf && type <= BottomRightOf) {
    // A rotation other than 90, 180 or 270 takes column 0, so 45 acts like 0.
    const int column = rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0;
    point = at[corners[type][column]];
  }
  // Mirroring follows the rotation lookup and swaps left and right only. Exact float comparison
  // works because a corner's x was copied from x0 or x1, and the else keeps the first swap from
  // being undone.
  if (mirrored) {
    if (point.x == x1) {
      point.x = x0;
    } else if (point.x == x0) {
      point.x = x1;
    }
  }
  return point;
}

namespace {

// The index of the "]" that ends the class opened at `open`: a "]" right
// after "[" or "[^" ends it too, as ECMAScript reads it.
std::size_t classEnd(const std::string& pattern, std::size_t open) {
  std::size_t i = open + 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  for (; i < pattern.size(); ++i) {
    // An escaped character is stepped over, so the first "]" in "[a\]b]" does not end the class.
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == ']') {
      return i;
    }
  }
  // An unclosed class gives the pattern's size. Callers step one past the result, so their cursor
  // can exceed the size and must be tested with < or >=, not with equality.
  return pattern.size();
}

// The index of the "}" of a quantifier "{n}", "{n,}" or "{n,m}" opened at
// `open`, or npos where the brace is no quantifier.
std::size_t braceQuantifierEnd(const std::string& pattern, std::size_t open) {
  // For "a{2,12}" opened at 1 the result is 6. At least one digit must follow the brace, so "{,3}"
  // gives npos.
  std::size_t i = open + 1;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return std::string::npos;
  if (i < pattern.size() && pattern[i] == ',') {
    ++i;
    // The upper bound is optional, as in "{2,}", so the result is ignored.
    digits();
  }
  return i < pattern.size() && pattern[i] == '}' ? i : std::string::npos;
}

// Whether a quantifier follows a quantifier ("a++", "a*{2}"), which
// ECMAScript refuses as nothing to repeat. libstdc++ takes it as a repeat of
// a repeat, and matching one backtracks for minutes on a short name.
bool repeatsARepeat(const std::string& pattern) {
  // True while the previous token was a complete quantifier. Any other token clears it, which is
  // why "(a+)+" passes: the ")" stands between the two.
  bool afterQuantifier = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    std::size_t end = c == '{' ? braceQuantifierEnd(pattern, i) : i;
    if (end == std::string::npos || (c != '*' && c != '+' && c != '?' && c != '{')) {
      afterQuantifier = false;
      // Escaped and bracketed characters are skipped whole, so the "+" in "a\++" or "[+*]+" is not
      // taken for a quantifier.
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        i = classEnd(pattern, i);
      }
      continue;
    }
    if (afterQuantifier) return true;
    // The "?" of a lazy quantifier belongs to it and is not a second repeat. In "a+?+" the first
    // quantifier takes "+?", and the last "+" then makes the pattern refused.
    if (end + 1 < pattern.size() && pattern[end + 1] == '?') ++end;  // lazy
    i = end;
    afterQuantifier = true;
  }
  return false;
}

// The longest back-reference number or repeat count taken: libstdc++ reads
// them into a long with no overflow check, 32 bits on the camera.
constexpr std::size_t kMaxNumberDigits = 9;

// Whether a back-reference ("\\12") or a repeat count ("{3,12}") has more
// digits than the compiler reads safely.
bool hasOverlongNumber(const std::string& pattern) {
  // The length of the digit run starting at i, 0 where there is none or i is past the end.
  const auto runFrom = [&](std::size_t i) {
    std::size_t n = 0;
    while (i + n < pattern.size() && pattern[i + n] >= '0' && pattern[i + n] <= '9') ++n;
    return n;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[') {
      i = classEnd(pattern, i);
    } else if (c == '\\') {
      // "\\0" is a NUL character followed by plain digits
      if (i + 1 < pattern.size() && pattern[i + 1] != '0' && runFrom(i + 1) > kMaxNumberDigits) return true;
      // Skips the escaped character, so "\{" does not start a count and "\[" does not open a
      // class.
      ++i;
    } else if (c == '{') {  // read as a count even where no "}" closes it
      const std::size_t first = runFrom(i + 1);
      if (first > kMaxNumberDigits) return true;
      // Without a comma only the first number is checked; with one, the run after it has the same
      // limit. Nine digits reach 999,999,999 at most, which fits a 32-bit long.
      const std::size_t comma = i + 1 + first;
      if (comma < pattern.size() && pattern[comma] == ',' && runFrom(comma + 1) > kMaxNumberDigits) return true;
    }
  }
  return false;
}

// libstdc++ builds a repeat count as that many copies of what it repeats,
// up to 100,000 states that take seconds to build. Tag names are short: a
// pattern of more than a tenth of that is refused as the compiler refuses
// larger ones.
constexpr long long kMaxStates = 10000;

// About how many states the compiler builds for a pattern, saturated just
// past kMaxStates: each atom one, a group its content, times the largest
// count of its repeat.
class StateEstimate {
 public:
  // Keeps a reference, so the pattern must outlive the estimate. The cursor only moves forward, so
  // total() gives its answer once per object.
  explicit StateEstimate(const std::string& pattern) : pattern_(pattern) {}

  long long total() {
    long long sum = alternatives();
    // alternatives() stops at a ")" that no group consumed. Stepping over it keeps the rest in the
    // sum: "a)b{9}" counts 1 + 9 = 10.
    while (at_ < pattern_.size()) {  // an unbalanced ")"
      ++at_;
      sum = add(sum, alternatives());
    }
    return sum;
  }

 private:
  // Both operands are at most kMaxStates + 1, so the sum or product fits long long before it is
  // cut back. The cap stays one above the limit, so "too many" remains visible through nested
  // repeats.
  static long long add(long long a, long long b) { return std::min(a + b, kMaxStates + 1); }
  static long long times(long long a, long long b) { return std::min(a * b, kMaxStates + 1); }

  long long alternatives() {
    // Branches are added, not compared, since each one needs states of its own: "scenario|fusion"
    // counts 8 + 6 = 14.
    long long sum = sequence();
    while (at_ < pattern_.size() && pattern_[at_] == '|') {
      ++at_;
      sum = add(sum, sequence());
    }
    return sum;
  }

  long long sequence() {
    long long sum = 0;
    while (at_ < pattern_.size() && pattern_[at_] != '|' && pattern_[at_] != ')') {
      long long atom = 1;
      const char c = pattern_[at_];
      if (c == '(') {
        ++at_;
        if (at_ < pattern_.size() && pattern_[at_] == '?') at_ += 2;  // "(?:", "(?=", "(?!"
        // The group costs one state beyond its content. In "(ab{100}){400}" the content is 1 +
        // 100, the group 102, and times 400 it saturates at 10001.
        atom = add(1, alternatives());
        ++at_;  // ")"
      } else if (c == '[') {
        at_ = classEnd(pattern_, at_) + 1;
      } else {
        at_ += c == '\\' ? 2 : 1;
      }
      sum = add(sum, times(atom, copies()));
    }
    return sum;
  }

  // The copies a quantifier at the cursor makes, stepping past it.
  long long copies() {
    if (at_ >= pattern_.size()) return 1;
    const char c = pattern_[at_];
    // Starting from 1 means "{0}" still counts one copy, as do "*", "+" and "?".
    long long most = 1;
    if (c == '{') {
      const std::size_t end = braceQuantifierEnd(pattern_, at_);
      // The cursor stays on a brace that is no quantifier, so sequence() counts it next as an
      // ordinary atom.
      if (end == std::string::npos) return 1;
      long long number = 0;
      for (std::size_t i = at_ + 1; i < end; ++i) {
        if (pattern_[i] == ',') {
          // The larger bound wins: "{2,9000}" gives 9000, while "{2,}" leaves 0 after the comma
          // and gives 2.
          most = std::max(most, number);
          number = 0;
        } else {
          number = std::min(number * 10 + (pattern_[i] - '0'), kMaxStates + 1);
        }
      }
      most = std::max(most, number);
      at_ = end + 1;
    } else if (c == '*' || c == '+' || c == '?') {
      ++at_;
    } else {
      return 1;
    }
    if (at_ < pattern_.size() && pattern_[at_] == '?') ++at_;  // lazy
    return most;
  }

  const std::string& pattern_;
  std::size_t at_ = 0;
};

}  // namespace

void VisualLogTagFilter::addMatcher(const std::string& pattern) {
  // The checks run before std::regex is constructed, since construction itself can be the slow or
  // overflowing step. Refusals use std::regex_error like the compiler's own, so callers catch one
  // type. Any throw leaves the earlier matchers in place.
  if (repeatsARepeat(pattern)) throw std::regex_error(std::regex_constants::error_badrepeat);
  if (hasOverlongNumber(pattern)) throw std::regex_error(std::regex_constants::error_badbrace);
  if (StateEstimate(pattern).total() > kMaxStates) throw std::regex_error(std::regex_constants::error_space);
  matchers_.emplace_back(pattern, std::regex::ECMAScript);
}

bool VisualLogTagFilter::isTagNameMatched(const std::string& name) const {
  // regex_match needs the whole name, so "fusion" does not match "fusion.kinet". A filter without
  // matchers matches nothing.
  return std::any_of(matchers_.begin(), matchers_.end(),
                     [&](const std::regex& matcher) { return std::regex_match(name, matcher); });
}

void VisualLogScene::accept(VisualLogEntryVisitor& visitor) const {
  for (const auto& entry : entries) entry->accept(visitor);
}

namespace {

// The builder's active state as it was when a record was added. The time is in microseconds and
// the velocity in units per second.
struct Motion {
  ovk::Color color;
  std::string name;
  std::int64_t time;
  float vx;
  float vy;
};

struct PointRecord {
  Point point;
  Motion motion;
};

struct LineRecord {
  Point p0;
  Point p1;
  Motion motion;
};

struct CircleRecord {
  Point center;
  float radius;
  Motion motion;
};

struct TextRecord {
  std::string text;
  VisualLogAnchorPoint anchor;
  Motion motion;
};

}  // namespace

class VisualLogSceneBuilderImpl {
 public:
  // activeName starts as the tag, so records added before any setActiveName() call are named by
  // the tag alone.
  VisualLogSceneBuilderImpl(int sourceId, const std::string& sceneTag)
      : sourceId(sourceId), sceneTag(sceneTag), activeName(sceneTag) {}

  // Returns a copy, which is what detaches a record from later setter calls.
  Motion active() const { return {activeColor, activeName, activeTime, activeVx, activeVy}; }

  int sourceId;
  int reserved = 0;
  std::string sceneTag;
  std::int64_t latestKnownTime = 0;
  std::int64_t activeTime = 0;
  float activeVx = 0.0f;
  float activeVy = 0.0f;
  std::string activeName;
  ovk::Color activeColor = ovk::Color::White;
  std::vector<PointRecord> points;
  std::vector<LineRecord> lines;
  std::vector<CircleRecord> circles;
  std::vector<TextRecord> texts;
};

VisualLogSceneBuilder::VisualLogSceneBuilder(int sourceId, const std::string& sceneTag)
    : impl_(std::make_unique<VisualLogSceneBuilderImpl>(sourceId, sceneTag)) {}
// Copies the records too, so the two builders can grow apart. A moved-from builder has a null
// impl_, which copies as null; the setters, add methods, getters and build() dereference impl_
// unchecked and need a live one.
VisualLogSceneBuilder::VisualLogSceneBuilder(const VisualLogSceneBuilder& other)
    : impl_(other.impl_ ? std::make_unique<VisualLogSceneBuilderImpl>(*other.impl_) : nullptr) {}
VisualLogSceneBuilder::VisualLogSceneBuilder(VisualLogSceneBuilder&& other) noexcept = default;
VisualLogSceneBuilder& VisualLogSceneBuilder::operator=(const VisualLogSceneBuilder& other) {
  // The new copy is finished before impl_ is replaced, so a failed allocation leaves the old
  // content.
  if (this != &other) impl_ = other.impl_ ? std::make_unique<VisualLogSceneBuilderImpl>(*other.impl_) : nullptr;
  return *this;
}
VisualLogSceneBuilder& VisualLogSceneBuilder::operator=(VisualLogSceneBuilder&& other) noexcept = default;
// Defined here, where VisualLogSceneBuilderImpl is complete, as unique_ptr needs the full type to
// delete it.
VisualLogSceneBuilder::~VisualLogSceneBuilder() = default;

void VisualLogSceneBuilder::setActiveName(const std::string& name) {
  impl_->activeName = name.empty() ? impl_->sceneTag : impl_->sceneTag + "." + name;
}
void VisualLogSceneBuilder::setActiveColor(const ovk::Color& color) { impl_->activeColor = color; }
void VisualLogSceneBuilder::setActiveTime(std::int64_t time) {
  impl_->activeTime = time;
  // The active time may go back, but the latest known time does not: after 5000000 and then
  // 3000000 it stays 5000000.
  impl_->latestKnownTime = std::max(impl_->latestKnownTime, time);
}
void VisualLogSceneBuilder::setActiveVelocity(float vx, float vy) {
  impl_->activeVx = vx;
  impl_->activeVy = vy;
}

void VisualLogSceneBuilder::addText(const std::string& text, const VisualLogAnchorPoint& anchor) {
  // The anchor is stored unresolved, because rotation and mirroring are known only in build().
  impl_->texts.push_back({text, anchor, impl_->active()});
}
void VisualLogSceneBuilder::addText(const std::string& text, float x, float y) {
  addText(text, VisualLogAnchorPoint(Point{x, y}));
}
void VisualLogSceneBuilder::addPoint(float x, float y) { impl_->points.push_back({{x, y}, impl_->active()}); }
void VisualLogSceneBuilder::addLine(float x0, float y0, float x1, float y1) {
  impl_->lines.push_back({{x0, y0}, {x1, y1}, impl_->active()});
}
void VisualLogSceneBuilder::addBox(const ovk::Geometry::Box& box) {
  const float x0 = box.left;
  const float y0 = box.top;
  const float x1 = box.right;
  const float y1 = box.bottom;
  // The edges become four independent line records sharing the same active state.
  addLine(x0, y0, x1, y0);
  addLine(x0, y0, x0, y1);
  addLine(x0, y1, x1, y1);
  addLine(x1, y1, x1, y0);
}
void VisualLogSceneBuilder::addPolygon(const ovk::Geometry::Polygon& polygon) {
  const int size = polygon.getSize();
  // An empty polygon skips the loop, and with it the modulo by zero. The modulo closes the
  // outline, and a single point gives a line from that point to itself.
  for (int i = 0; i < size; ++i) {
    const Point& from = polygon[i];
    const Point& to = polygon[(i + 1) % size];
    addLine(from.x, from.y, to.x, to.y);
  }
}
void VisualLogSceneBuilder::addCircle(float x, float y, float radius) {
  impl_->circles.push_back({{x, y}, radius, impl_->active()});
}

int VisualLogSceneBuilder::getSourceId() const { return impl_->sourceId; }
const std::string& VisualLogSceneBuilder::getSceneTag() const { return impl_->sceneTag; }
std::int64_t VisualLogSceneBuilder::getLatestKnownTime() const { return impl_->latestKnownTime; }

namespace {

// Moved on by the velocity to the time, then stretched by the scale.
Point place(const Point& point, const Motion& motion, std::int64_t time, float scale) {
  // The subtraction is done on integers first, because a float cannot hold large microsecond times
  // exactly. A drawing time before the record's moves the point backwards.
  const float seconds = static_cast<float>(time - motion.time) / 1000000.0f;
  Point placed{point.x + motion.vx * seconds, point.y + motion.vy * seconds};
  // One axis at most is stretched: 1.5 turns (0.4, 0.4) into (0.6, 0.4), and 0.5 turns it into
  // (0.4, 0.2).
  if (scale > 1.0f) placed.x *= scale;
  if (scale < 1.0f) placed.y *= scale;
  return placed;
}

template <typename Entry>
void add(VisualLogScene& scene, std::shared_ptr<Entry> entry, const Motion& motion) {
  entry->setColor(motion.color);
  entry->setName(motion.name);
  scene.entries.push_back(std::move(entry));
}

}  // namespace

VisualLogScene VisualLogSceneBuilder::build(std::int64_t time, int rotation, bool mirrored,
                                            const VisualLogTagFilter& filter, float scale) const {
  VisualLogScene scene{impl_->sourceId, impl_->sceneTag, time, {}};
  // Entries come out as points, lines, circles, then texts, whatever order they were recorded in.
  for (const PointRecord& record : impl_->points) {
    if (!filter.isTagNameMatched(record.motion.name)) continue;
    add(scene, std::make_shared<VisualLogPointEntry>(place(record.point, record.motion, time, scale)), record.motion);
  }
  for (const LineRecord& record : impl_->lines) {
    if (!filter.isTagNameMatched(record.motion.name)) continue;
    add(scene,
        std::make_shared<VisualLogLineEntry>(place(record.p0, record.motion, time, scale),
                                             place(record.p1, record.motion, time, scale)),
        record.motion);
  }
  for (const CircleRecord& record : impl_->circles) {
    if (!filter.isTagNameMatched(record.motion.name)) continue;
    // The radius is passed on as recorded; only the centre is moved and scaled.
    add(scene, std::make_shared<VisualLogCircleEntry>(place(record.center, record.motion, time, scale), record.radius),
        record.motion);
  }
  for (const TextRecord& record : impl_->texts) {
    if (!filter.isTagNameMatched(record.motion.name)) continue;
    // Resolved only after the name check, so an anchor whose target does not fit its type throws
    // only for a wanted text. Mirroring acts on the box as recorded, before the motion and the
    // scale.
    const Point anchor = record.anchor.resolveAnchorPoint(rotation, mirrored);
    add(scene, std::make_shared<VisualLogTextEntry>(place(anchor, record.motion, time, scale), record.text),
        record.motion);
  }
  return scene;
}

VisualLogScene VisualLogSceneBuilder::build(std::int64_t time, int rotation, bool mirrored, float scale) const {
  // Built on the first call and reused afterwards, so the pattern is compiled once.
  static const VisualLogTagFilter everything = [] {
    VisualLogTagFilter filter;
    filter.addMatcher(".*");
    return filter;
  }();
  return build(time, rotation, mirrored, everything, scale);
}

}  // namespace scw
