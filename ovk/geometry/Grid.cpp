#include "ovk/geometry/Grid.h"

#include <algorithm>

#include "ovk/geometry/Operations.h"

namespace ovk::Geometry {

namespace {

constexpr float kDiagonalSamples = 1000.0f;

// The cell index of an offset counted in cells, truncated toward zero and
// clamped to 0..count - 1. Clamping before the conversion keeps infinite, NaN
// and very large offsets defined (and the same on every architecture): NaN
// and everything below 0 give 0, everything from count upwards count - 1.
int clampedIndex(float cells, int count) {
  if (!(cells >= 0.0f)) return 0;
  if (cells >= static_cast<float>(count)) return count - 1;
  return static_cast<int>(cells);
}

int clamp(int index, int count) {
  if (index < 0) return 0;
  if (index >= count) return count - 1;
  return index;
}

}  // namespace

Grid::Grid(float minX, float maxX, float minY, float maxY, int nbrOfCols, int nbrOfRows, int colMargin,
           int rowMargin)
    : cellWidth_((maxX - minX) / static_cast<float>(nbrOfCols)),
      cellHeight_((maxY - minY) / static_cast<float>(nbrOfRows)),
      originX_(minX),
      originY_(minY),
      nbrOfCols_(nbrOfCols),
      nbrOfRows_(nbrOfRows),
      rowMargin_(rowMargin),
      colMargin_(colMargin) {}

Grid::Grid(float minX, float maxX, float minY, float maxY, int nbrOfCols, int nbrOfRows, int colMargin,
           int rowMargin, const Polygon& polygon)
    : Grid(minX, maxX, minY, maxY, nbrOfCols, nbrOfRows, colMargin, rowMargin) {
  centroid_ = ::ovk::Geometry::getCentroid(polygon);
  markCells(polygon);
}

void Grid::markCells(const Polygon& polygon) {
  const int n = polygon.getSize();
  for (int i = 0; i + 1 < n; ++i) markSegmentCells(polygon[i], polygon[i + 1]);
  if (n > 0) markSegmentCells(polygon[n - 1], polygon[0]);
}

void Grid::markSegmentCells(const PointType<float>& p1, const PointType<float>& p2) {
  if (isSegmentVertical(p1, p2)) {
    markCellsForVerticalSegment(p1, p2);
  } else if (isSegmentHorizontal(p1, p2)) {
    markCellsForHorizontalSegment(p1, p2);
  } else {
    markCellsForDiagonalSegment(p1, p2);
  }
}

void Grid::markCellsForVerticalSegment(const PointType<float>& p1, const PointType<float>& p2) {
  const int col = getColNbr(p1.x);
  markRange(col, col, getRowNbr(std::min(p1.y, p2.y)), getRowNbr(std::max(p1.y, p2.y)));
}

void Grid::markCellsForHorizontalSegment(const PointType<float>& p1, const PointType<float>& p2) {
  const int row = getRowNbr(p1.y);
  markRange(getColNbr(std::min(p1.x, p2.x)), getColNbr(std::max(p1.x, p2.x)), row, row);
}

void Grid::markCellsForDiagonalSegment(const PointType<float>& p1, const PointType<float>& p2) {
  const float slope = (p2.y - p1.y) / (p2.x - p1.x);
  const float intercept = p2.y - p2.x * slope;
  const float start = std::min(p1.x, p2.x);
  const float end = std::max(p1.x, p2.x);
  const float step = (end - start) / kDiagonalSamples;

  float x = start;
  for (;;) {
    const float y = intercept + x * slope;
    const int col = getColNbr(x);
    const int row = getRowNbr(y);
    markRange(col, col, row, row);
    const float next = x + step;
    if (!(next < end)) return;
    if (next == x) break;
    x = next;
  }

  // x + step rounds back to x: the step is below half a float spacing at x,
  // which needs an edge whose x range is under about 6e-5 of |x|. Sampling on
  // would repeat this very sample forever (the system's loop hangs here), so
  // the rest of the edge, vertical at float resolution, is marked as a
  // vertical segment is. Where the loop advances, nothing above changes.
  markRange(getColNbr(x), getColNbr(end), getRowNbr(std::min(p1.y, p2.y)), getRowNbr(std::max(p1.y, p2.y)));
}

int Grid::getColNbr(float x) const { return clampedIndex((x - originX_) / cellWidth_, nbrOfCols_); }

int Grid::getRowNbr(float y) const { return clampedIndex((y - originY_) / cellHeight_, nbrOfRows_); }

int Grid::adjustColNbr(int col) const { return clamp(col, nbrOfCols_); }

int Grid::adjustRowNbr(int row) const { return clamp(row, nbrOfRows_); }

int Grid::getCellNbr(const PointType<float>& point) const {
  return getColNbr(point.x) + nbrOfCols_ * getRowNbr(point.y);
}

bool Grid::isAnyCellMarked(const PointType<float>& p1, const PointType<float>& p2) const {
  const int col1 = getColNbr(p1.x), col2 = getColNbr(p2.x);
  const int row1 = getRowNbr(p1.y), row2 = getRowNbr(p2.y);
  const int colFrom = std::min(col1, col2), colTo = std::max(col1, col2);
  const int rowFrom = std::min(row1, row2), rowTo = std::max(row1, row2);
  for (int row = rowFrom; row <= rowTo; ++row) {
    const auto marked = markedCells_.lower_bound(getCellNbr(colFrom, row));
    if (marked != markedCells_.end() && *marked <= getCellNbr(colTo, row)) return true;
  }
  return false;
}

void Grid::markRange(int colFrom, int colTo, int rowFrom, int rowTo) {
  const int firstCol = adjustColNbr(colFrom - colMargin_);
  const int lastCol = adjustColNbr(colTo + colMargin_);
  const int firstRow = adjustRowNbr(rowFrom - rowMargin_);
  const int lastRow = adjustRowNbr(rowTo + rowMargin_);
  for (int row = firstRow; row <= lastRow; ++row) {
    for (int col = firstCol; col <= lastCol; ++col) markedCells_.insert(getCellNbr(col, row));
  }
}

}  // namespace ovk::Geometry
