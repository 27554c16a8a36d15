/*
 * Carries out the arithmetic behind the plain shapes: coordinates come in as arrays, points or
 * extremes, are stored as floats, and are then compared, turned or mirrored. Equality of boxes,
 * polygons, paths and segments rests on one tolerance test, so a change there shifts all of them.
 * A polygon also caches its extremes and size, which its getters return without looking at the
 * points, so code that moves vertices must finish by recomputing them. Polygon area and centroid
 * are handed on to free functions, while vectors do their own trigonometry.
 */
#include "ovk/geometry/Geometry.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ovk/geometry/Operations.h"

namespace ovk::Geometry {

namespace {

// std::vector<PointType<float>>::max_size() on the 32-bit camera; fixed here
// so that a 64-bit build refuses the same counts instead of trying to
// allocate them.
constexpr unsigned kMaxPoints = 1u << 28;

constexpr float kLargest = std::numeric_limits<float>::max();
constexpr double kPi = 3.141592653589793;

bool pointsMatch(const PointType<float>& a, const PointType<float>& b) {
  return coordinatesMatch(a.x, b.x) && coordinatesMatch(a.y, b.y);
}

// The cast folds two tests into one: a negative count wraps far above the limit, so -1 becomes
// 4294967295 and is refused just as 268435456 is.
bool countTooLarge(int count) { return static_cast<unsigned>(count) >= kMaxPoints; }

std::vector<PointType<float>> pointsFromArray(const float* xy, int count) {
  // Tested ahead of the null check, so a bad count throws even without an array, and before
  // anything is allocated.
  if (countTooLarge(count)) throw std::length_error("cannot create std::vector larger than max_size()");
  std::vector<PointType<float>> points(static_cast<std::size_t>(count), PointType<float>{0.0f, 0.0f});
  if (xy == nullptr) return points;
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {xy[2 * i], xy[2 * i + 1]};
  return points;
}

}  // namespace

// NaN fails the comparison, so a NaN coordinate does not match even itself; nor does an infinite
// one, because inf - inf is NaN. Floats from 128 upwards lie at least 1.5e-5 apart, so there only
// equal values match. Matching is not transitive: 0 matches 0.8e-5, which matches 1.6e-5, but 0
// does not match 1.6e-5.
bool coordinatesMatch(float a, float b) { return std::fabs(a - b) < kTolerance; }

// --- Box ---------------------------------------------------------------------

bool Box::operator==(const Box& other) const {
  return coordinatesMatch(left, other.left) && coordinatesMatch(top, other.top) &&
         coordinatesMatch(right, other.right) && coordinatesMatch(bottom, other.bottom);
}

PointType<float> Box::getCentroid() const { return {(left + right) * 0.5f, (top + bottom) * 0.5f}; }

Box createRotatedAndMirroredBox(const Box& box, int rotation, bool mirror) {
  const float l = box.left, t = box.top, r = box.right, b = box.bottom;
  Box rotated = box;
  // Edges change roles so that left and bottom stay the smaller values. For 270, (x, y) becomes
  // (-y, x): {-0.5, 0.4, 0.1, -0.2} gives {-0.4, 0.1, 0.2, -0.5}.
  switch (rotation) {
    case 90: rotated = {b, -l, t, -r}; break;
    case 180: rotated = {-r, -b, -l, -t}; break;
    case 270: rotated = {-t, r, -b, l}; break;
    default: break;
  }
  if (!mirror) return rotated;
  // Negating x reverses the order of the two edges, so the old right has to become the new left.
  return {-rotated.right, rotated.top, -rotated.left, rotated.bottom};
}

Box createLargerBox(const Box& box, float factor) {
  if (factor < 0.0f) return box;
  // Half of the growth goes to each side: width 2 with factor 0.2 gives dx = 0.2 and a new width
  // of 2.4.
  const float dx = (box.right - box.left) * factor * 0.5f;
  const float dy = (box.top - box.bottom) * factor * 0.5f;
  return {box.left - dx, box.top + dy, box.right + dx, box.bottom - dy};
}

Box createBoxFromDimensions(float centerX, float centerY, float width, float height) {
  const float hw = width * 0.5f;
  const float hh = height * 0.5f;
  return {centerX - hw, hh + centerY, hw + centerX, centerY - hh};
}

Box createTranslatedBox(const Box& box, float dx, float dy) {
  return {dx + box.left, dy + box.top, dx + box.right, dy + box.bottom};
}

// --- Polygon -----------------------------------------------------------------

Polygon::Polygon(std::vector<PointType<float>>&& points) : points_(std::move(points)) {
  // The parameter is the caller's vector, already moved from; the vertices now live in points_ and
  // are not affected.
  points.clear();
  computeBoundingBox();
}

Polygon::Polygon(const PointType<float>& center, float width, float height) {
  const float left = center.x - width * 0.5f;
  const float bottom = center.y - height * 0.5f;
  const float right = left + width;
  const float top = bottom + height;
  points_ = {{left, bottom}, {left, top}, {right, top}, {right, bottom}};
  computeBoundingBox();
}

Polygon::Polygon(float minX, float maxX, float minY, float maxY)
    : points_{{minX, minY}, {minX, maxY}, {maxX, maxY}, {maxX, minY}} {
  computeBoundingBox();
}

// A null array keeps the all-zero bounding box of the member initialisers.
Polygon::Polygon(const float* xy, int count) : points_(pointsFromArray(xy, count)) {
  // The test matters for a count of 0, where computing would leave the extremes at +-max. With
  // more points, all at (0, 0), the result would be zeros either way.
  if (xy != nullptr) computeBoundingBox();
}

void Polygon::initialize(const float* xy, int count) {
  // Null is tested before the count here, so unlike in the constructor a bad count with a null
  // array does not throw.
  if (xy == nullptr) return;
  if (countTooLarge(count)) throw std::length_error("vector::_M_default_append");
  points_.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < points_.size(); ++i) points_[i] = {xy[2 * i], xy[2 * i + 1]};
  computeBoundingBox();
}

std::unique_ptr<Polygon> Polygon::clone() const { return std::make_unique<Polygon>(*this); }

std::unique_ptr<Polygon> Polygon::createBoundingBox() const {
  return std::make_unique<Polygon>(minX_, maxX_, minY_, maxY_);
}

bool Polygon::operator==(const Polygon& other) const {
  const std::size_t n = points_.size();
  if (n != other.points_.size()) return false;
  // Without this, the search below would end with start == n and report two empty polygons as
  // different.
  if (n == 0) return true;

  // Aligns the rings, then walks the other one forwards and, failing that, backwards. For A B C D
  // against C B A D, start is 2; forwards B meets D and fails, backwards the indices 2, 1, 0, 3
  // give A B C D.
  std::size_t start = 0;
  while (start < n && !pointsMatch(points_[0], other.points_[start])) ++start;
  if (start == n) return false;

  bool forward = true;
  for (std::size_t k = 0; k < n && forward; ++k) forward = pointsMatch(points_[k], other.points_[(start + k) % n]);
  if (forward) return true;

  for (std::size_t k = 0; k < n; ++k) {
    // Adding n before subtracting k keeps the unsigned index from wrapping below zero when k
    // exceeds start.
    if (!pointsMatch(points_[k], other.points_[(start + n - k) % n])) return false;
  }
  return true;
}

std::optional<PointType<float>> Polygon::getTopPoint() const {
  if (points_.empty()) return std::nullopt;
  const PointType<float>* top = &points_.front();
  for (const auto& point : points_) {
    if (point.y > top->y) top = &point;
  }
  return *top;
}

// The qualified name is needed: inside the class, plain getArea would find this member and hide
// the free function.
double Polygon::getArea() const { return ::ovk::Geometry::getArea(*this); }

PointType<float> Polygon::getCentroid() const { return ::ovk::Geometry::getCentroid(*this); }

void Polygon::rotate(int degrees) {
  for (auto& point : points_) {
    const float x = point.x, y = point.y;
    switch (degrees) {
      case 90: point = {y, -x}; break;
      case 180: point = {-x, -y}; break;
      case 270: point = {-y, x}; break;
      default: break;
    }
  }
  computeBoundingBox();
}

// Both branches compute a + b - x, working from the smaller of the two offsets. With a = 0, b = 1,
// x = 0.25 the result is 1 - 0.25 = 0.75. Vertex order is kept, so the ring's orientation
// reverses.
void Polygon::mirror(float a, float b) {
  for (auto& point : points_) {
    const float fromA = point.x - a;
    const float toB = b - point.x;
    point.x = fromA < toB ? b - fromA : a + toB;
  }
  computeBoundingBox();
}

// Ordered comparisons: a NaN coordinate never becomes an extreme. Without
// points the extremes stay at +-max and the sizes overflow to -infinity.
void Polygon::computeBoundingBox() {
  minX_ = minY_ = kLargest;
  maxX_ = maxY_ = -kLargest;
  for (const auto& point : points_) {
    if (point.x < minX_) minX_ = point.x;
    // Not an else branch: the first point has to replace both starting values, or a single point
    // would leave the maximum at -max.
    if (point.x > maxX_) maxX_ = point.x;
    if (point.y < minY_) minY_ = point.y;
    if (point.y > maxY_) maxY_ = point.y;
  }
  width_ = maxX_ - minX_;
  height_ = maxY_ - minY_;
}

// --- Polyline ----------------------------------------------------------------

Polyline::Polyline(const float* xy, int count) : points_(pointsFromArray(xy, count)) {}

Polyline::Polyline(const PointType<float>& first, const PointType<float>& second) : points_{first, second} {}

std::unique_ptr<Polyline> Polyline::clone() const { return std::make_unique<Polyline>(*this); }

bool Polyline::operator==(const Polyline& other) const {
  if (points_.size() != other.points_.size()) return false;
  for (std::size_t i = 0; i < points_.size(); ++i) {
    if (!pointsMatch(points_[i], other.points_[i])) return false;
  }
  return true;
}

int Polyline::findPosition(const PointType<float>& point) const {
  for (std::size_t i = 0; i < points_.size(); ++i) {
    if (pointsMatch(points_[i], point)) return static_cast<int>(i);
  }
  return -1;
}

// --- LineSegment -------------------------------------------------------------

bool LineSegment::operator==(const LineSegment& other) const {
  return (pointsMatch(start, other.start) && pointsMatch(end, other.end)) ||
         (pointsMatch(start, other.end) && pointsMatch(end, other.start));
}

// --- MathVector --------------------------------------------------------------

namespace {

// Double keeps the squares in range: 1e20 squared overflows a float, and 1e-30 squared would
// vanish to 0.
float length(float x, float y) {
  const double dx = x, dy = y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

}  // namespace

float MathVector::dot(const MathVector& other) const { return x * other.x + y * other.y; }

// Positive when other lies counter-clockwise from this vector: (1, 0) with (0, 1) gives 1.
float MathVector::cross(const MathVector& other) const { return x * other.y - other.x * y; }

float MathVector::norm() const { return length(x, y); }

float MathVector::angle() const {
  // Holds radians times 180, not half turns; the division by pi completes the conversion to
  // degrees. The vector (0, 0) gives 0.
  const float halfTurns = std::atan2(y, x) * 180.0f;
  return static_cast<float>(static_cast<double>(halfTurns) / kPi);
}

float MathVector::cosineSimilarity(const MathVector& other) const {
  const float ownLength = length(x, y);
  if (ownLength == 0.0f) return 0.0f;
  const float otherLength = length(other.x, other.y);
  if (otherLength == 0.0f) return 0.0f;
  return (y * other.y + x * other.x) / (ownLength * otherLength);
}

MathVector MathVector::createOrthogonalVector() const { return {-y, x}; }

// Positive angles turn the opposite way to Polygon::rotate and the box rotation: 90 takes (1, 0)
// to about (0, 1) here, but to (0, -1) there. The cosine of 90 degrees is not exactly 0 in double,
// so an exact comparison with createOrthogonalVector can fail.
MathVector MathVector::createRotatedVector(float degrees) const {
  const double radians = static_cast<double>(degrees) * kPi / 180.0;
  const double s = std::sin(radians);
  const double c = std::cos(radians);
  const double dx = x, dy = y;
  return {static_cast<float>(c * dx - s * dy), static_cast<float>(s * dx + c * dy)};
}

}  // namespace ovk::Geometry
