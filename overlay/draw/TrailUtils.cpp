/*
 * Shortens and simplifies object trails, which run from oldest to newest entry. cropTrail marks
 * entries as blocked, crossing or ordinary; removeBlockedItems then drops the blocked ones, and
 * simplifyTrail keeps crossing entries whatever the tolerance. Trimming by age does not look at
 * these states.
 */
#include "overlay/draw/TrailUtils.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <iterator>

#include "ovk/geometry/Operations.h"

namespace scw {
namespace {

using Point = ovk::Geometry::PointType<float>;

ovk::Geometry::Polyline line(const Point& a, const Point& b) { return ovk::Geometry::Polyline(a, b); }

// Where the lines through the segment and the edge meet.
Point lineIntersection(const Point& from, const Point& to, const Point& e1, const Point& e2) {
  // Each line is written as a * x + b * y = c and the pair is solved by determinants. From (0, 0)
  // to (2, 2) against the edge x = 1, d is 4 and the result (1, 1).
  const float a1 = to.y - from.y;
  const float b1 = from.x - to.x;
  const float c1 = a1 * from.x + b1 * from.y;
  const float a2 = e2.y - e1.y;
  const float b2 = e1.x - e2.x;
  const float c2 = a2 * e1.x + b2 * e1.y;
  const float d = a1 * b2 - a2 * b1;
  return {(b2 * c1 - b1 * c2) / d, (a1 * c2 - a2 * c1) / d};
}

}  // namespace

// Keeps the first entry young enough and everything after it. The result is empty when all are too
// old, but a single entry is returned whatever its age.
std::vector<TrailEntry> TrailUtils::trimTrail(std::vector<TrailEntry> trail, std::int64_t now, int maxAgeSeconds) {
  if (trail.size() <= 1) return trail;
  // Widened before multiplying, since microseconds overflow a 32-bit int beyond 2147 seconds.
  const std::int64_t maxAge = static_cast<std::int64_t>(maxAgeSeconds) * 1000000;
  const auto first = std::find_if(trail.begin(), trail.end(),
                                  [&](const TrailEntry& entry) { return now - entry.timestamp <= maxAge; });
  return std::vector<TrailEntry>(first, trail.end());
}

// Walks back from the newest entry and works on the area's bounding rectangle, not its outline.
// Entries are blocked until a segment crosses an edge. With x and y from -0.5 to 0.5, a trail (-1,
// 0), (0, 0) becomes ordinary (-1, 0), crossing (-0.5, 0), blocked (0, 0).
std::vector<TrailEntry> TrailUtils::cropTrail(std::vector<TrailEntry>& trail, const ovk::Geometry::Polygon& area) {
  std::vector<TrailEntry> result;
  if (trail.size() <= 1) return result;
  const float minX = area.getMinX();
  const float maxX = area.getMaxX();
  const float minY = area.getMinY();
  const float maxY = area.getMaxY();
  const Point edges[4][2] = {
      {{maxX, minY}, {maxX, maxY}},  // right
      {{minX, minY}, {minX, maxY}},  // left
      {{minX, minY}, {maxX, minY}},  // bottom
      {{minX, maxY}, {maxX, maxY}},  // top
  };
  result.push_back({trail.back().point, trail.back().timestamp, blocked});
  bool entered = false;
  for (std::size_t k = trail.size() - 1; k-- > 0;) {
    const TrailEntry& older = trail[k];
    const TrailEntry& newer = trail[k + 1];
    // After the first crossing found, older entries stay ordinary even if they lie inside the
    // rectangle again.
    if (entered) {
      result.push_back({older.point, older.timestamp, ordinary});
      continue;
    }
    const Point& p = older.point;
    if (minX < p.x && p.x < maxX && minY < p.y && p.y < maxY) {
      result.push_back({older.point, older.timestamp, blocked});
      continue;
    }
    const auto segment = line(older.point, newer.point);
    for (const auto& edge : edges) {
      if (!ovk::Geometry::doesIntersect(segment, line(edge[0], edge[1]))) continue;
      // The crossing goes in before the older point because the list is built newest first and
      // reversed at the end.
      result.push_back({lineIntersection(older.point, newer.point, edge[0], edge[1]), newer.timestamp, crossing});
      result.push_back({older.point, older.timestamp, ordinary});
      entered = true;
      break;
    }
  }
  std::reverse(result.begin(), result.end());
  return result;
}

std::vector<TrailEntry> TrailUtils::removeBlockedItems(const std::vector<TrailEntry>& trail) {
  std::vector<TrailEntry> result;
  std::copy_if(trail.begin(), trail.end(), std::back_inserter(result),
               [](const TrailEntry& entry) { return entry.state != blocked; });
  return result;
}

// Splits recursively at the inner entry farthest from the line between the ends. For (0, 0), (1,
// 0.5), (2, 0), a tolerance of 0.1 keeps all three; 0.5 keeps only the ends, as the distance must
// exceed it.
std::vector<TrailEntry> TrailUtils::simplifyTrail(const std::vector<TrailEntry>& trail, float tolerance) {
  const std::size_t n = trail.size();
  if (n <= 2) return trail;
  const Point first = trail.front().point;
  const Point last = trail.back().point;
  Point u{last.x - first.x, last.y - first.y};
  const float length = std::pow(u.x * u.x + u.y * u.y, 0.5f);
  // When both ends coincide, u stays zero and the distance below becomes the plain distance from
  // the first point.
  if (length > 0) u = {u.x / length, u.y / length};

  // The first inner entry starts as the farthest, so a split always
  // shortens the trail.
  std::size_t split = 1;
  float largest = -1.0f;
  bool atCrossing = false;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (trail[i].state == crossing) {
      split = i;
      atCrossing = true;
      break;
    }
    const Point p{trail[i].point.x - first.x, trail[i].point.y - first.y};
    const float along = p.x * u.x + p.y * u.y;
    const Point off{p.x - u.x * along, p.y - u.y * along};
    const float distance = std::pow(off.x * off.x + off.y * off.y, 0.5f);
    if (distance > largest) {
      largest = distance;
      split = i;
    }
  }
  if (!atCrossing && !(largest > tolerance)) return {trail.front(), trail.back()};

  const auto at = trail.begin() + static_cast<std::ptrdiff_t>(split);
  auto left = simplifyTrail(std::vector<TrailEntry>(trail.begin(), at + 1), tolerance);
  const auto right = simplifyTrail(std::vector<TrailEntry>(at, trail.end()), tolerance);
  // The split entry ends the left half and starts the right one, so one copy goes.
  left.pop_back();
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

}  // namespace scw

