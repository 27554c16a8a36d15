// The plain two-dimensional value types of the framework: points, upright
// boxes, polygons with a cached bounding box, polylines, segments and vectors.
// The operations over them are in Operations.h, the cell grid in Grid.h.
//
// Conventions every geometry function relies on:
// - coordinates are single-precision floats; y grows upwards (a box's top is
//   its larger y);
// - rotations by 90, 180 and 270 degrees and box mirroring turn about (0, 0),
//   (x, y) becoming (y, -x) for 90 degrees;
// - two coordinates match when |a - b| < kTolerance in single precision; box,
//   polygon, polyline and segment comparisons use it, vectors compare exactly;
// - a polygon is an open ring (the last point is not repeated) of either
//   orientation.
//
//   ovk::Geometry::Polygon square(-1.0f, 1.0f, -1.0f, 1.0f);
//   square.getSize() is 4, square.getWidth() is 2, square[0] is (-1, -1).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace ovk::Geometry {

// The float nearest to 1e-5: coordinates closer than this match.
inline constexpr float kTolerance = 1e-5f;

// True when |a - b| < kTolerance, the difference taken in single precision.
bool coordinatesMatch(float a, float b);

template <typename T>
struct PointType {
  T x;
  T y;
};

// An upright box (edges parallel to the image edges). Box functions assume
// left <= right and bottom <= top; nothing enforces it.
struct Box {
  float left;    // smallest x
  float top;     // largest y
  float right;   // largest x
  float bottom;  // smallest y

  // All four fields match within kTolerance.
  bool operator==(const Box& other) const;
  bool operator!=(const Box& other) const { return !(*this == other); }

  // ((left + right) * 0.5, (top + bottom) * 0.5)
  PointType<float> getCentroid() const;
};

// The box rotated about the origin by 90, 180 or 270 degrees (any other value
// keeps it), then, when mirror is true, mirrored about x = 0.
//   createRotatedAndMirroredBox({-0.5f, 0.4f, 0.1f, -0.2f}, 90, false) gives {-0.2, 0.5, 0.4, -0.1}
Box createRotatedAndMirroredBox(const Box& box, int rotation, bool mirror);

// The box grown by factor times its width and height, on the same centre; a
// negative factor returns the box unchanged. Factor 0.2 makes it 20 % larger.
Box createLargerBox(const Box& box, float factor);

// The box of that width and height centred on (centerX, centerY).
Box createBoxFromDimensions(float centerX, float centerY, float width, float height);

// {dx + left, dy + top, dx + right, dy + bottom}
Box createTranslatedBox(const Box& box, float dx, float dy);

// A polygon: its vertices in order and their bounding box, kept up to date by
// every constructor and every operation that moves points. Without points the
// bounding box is min = 3.4028235e38, max = -3.4028235e38, width = height =
// -infinity; built from a null coordinate array, all six values are 0.
class Polygon {
 public:
  // Takes the points over; the source is left empty.
  explicit Polygon(std::vector<PointType<float>>&& points);
  // The rectangle of that size centred on the point: (left, bottom),
  // (left, top), (right, top), (right, bottom).
  Polygon(const PointType<float>& center, float width, float height);
  // The rectangle (minX, minY), (minX, maxY), (maxX, maxY), (maxX, minY);
  // swapped arguments still give correct extremes.
  Polygon(float minX, float maxX, float minY, float maxY);
  // count points read from 2 * count floats (x0, y0, x1, y1, ...). A null
  // array gives count points at (0, 0) and an all-zero bounding box. Throws
  // std::length_error for a count of 2^28 or more, or a negative one.
  Polygon(const float* xy, int count);

  // Replaces the points by count points from xy; a null xy changes nothing.
  // Throws std::length_error for a count of 2^28 or more, or a negative one,
  // and then leaves the polygon unchanged.
  void initialize(const float* xy, int count);

  std::unique_ptr<Polygon> clone() const;
  // The rectangle of this polygon's extremes, built from them as by the
  // constructor from extremes.
  std::unique_ptr<Polygon> createBoundingBox() const;

  // The same ring within kTolerance, from any starting point, in either
  // direction. Only the first point of the other polygon that matches this
  // polygon's first point is tried as a start.
  bool operator==(const Polygon& other) const;
  bool operator!=(const Polygon& other) const { return !(*this == other); }

  // The point with the largest y, the first one on ties; none when empty.
  std::optional<PointType<float>> getTopPoint() const;
  // As ovk::Geometry::getArea and getCentroid of this polygon (Operations.h).
  double getArea() const;
  PointType<float> getCentroid() const;

  float getWidth() const { return width_; }
  float getHeight() const { return height_; }
  float getMinX() const { return minX_; }
  float getMinY() const { return minY_; }
  float getMaxX() const { return maxX_; }
  float getMaxY() const { return maxY_; }
  int getSize() const { return static_cast<int>(points_.size()); }
  // No range test: callers stay below getSize().
  const PointType<float>& operator[](int index) const { return points_[static_cast<std::size_t>(index)]; }

  // Turns every point about the origin by 90, 180 or 270 degrees; any other
  // value keeps the points. The bounding box is recomputed in every case.
  void rotate(int degrees);
  // Mirrors every point about the vertical line x = (a + b) / 2.
  void mirror(float a, float b);

 private:
  void computeBoundingBox();

  std::vector<PointType<float>> points_;
  float width_ = 0.0f;   // maxX - minX
  float height_ = 0.0f;  // maxY - minY
  float minX_ = 0.0f;
  float maxX_ = 0.0f;
  float minY_ = 0.0f;
  float maxY_ = 0.0f;
};

// An open path: the last point is not joined to the first.
class Polyline {
 public:
  // count points read from 2 * count floats; a null array gives count points
  // at (0, 0). Throws std::length_error for a count of 2^28 or more, or a
  // negative one.
  Polyline(const float* xy, int count);
  Polyline(const PointType<float>& first, const PointType<float>& second);

  std::unique_ptr<Polyline> clone() const;

  // Same number of points, and each matches the point of the same index.
  bool operator==(const Polyline& other) const;
  bool operator!=(const Polyline& other) const { return !(*this == other); }

  // No range test: callers stay below getSize().
  PointType<float>& operator[](int index) { return points_[static_cast<std::size_t>(index)]; }
  const PointType<float>& operator[](int index) const { return points_[static_cast<std::size_t>(index)]; }

  // Index of the first point matching the given one in both coordinates, or -1.
  int findPosition(const PointType<float>& point) const;
  int getSize() const { return static_cast<int>(points_.size()); }

 private:
  std::vector<PointType<float>> points_;
};

struct LineSegment {
  LineSegment(const PointType<float>& start, const PointType<float>& end) : start(start), end(end) {}

  // The same end points within kTolerance, in either direction.
  bool operator==(const LineSegment& other) const;
  bool operator!=(const LineSegment& other) const { return !(*this == other); }

  PointType<float> start;
  PointType<float> end;
};

// A two-dimensional vector; compares exactly, without tolerance.
struct MathVector {
  MathVector(float x, float y) : x(x), y(y) {}
  // to - from
  MathVector(const PointType<float>& from, const PointType<float>& to) : x(to.x - from.x), y(to.y - from.y) {}

  bool operator==(const MathVector& other) const { return x == other.x && y == other.y; }
  bool operator!=(const MathVector& other) const { return !(*this == other); }

  float dot(const MathVector& other) const;
  float cross(const MathVector& other) const;
  // Length, computed in double.
  float norm() const;
  // Direction in degrees, above -180 up to 180: (0, 1) gives 90.
  float angle() const;
  // Cosine of the angle between the two vectors; 0 when either length is 0.
  float cosineSimilarity(const MathVector& other) const;
  // (-y, x): turned by +90 degrees.
  MathVector createOrthogonalVector() const;
  // Turned counter-clockwise by that many degrees, computed in double.
  MathVector createRotatedVector(float degrees) const;

  float x;
  float y;
};

}  // namespace ovk::Geometry
