// A raster of equal cells over a rectangle that marks the cells a polygon's
// edges pass through, widened by a margin of whole cells, and answers whether
// a cell, or any cell of a rectangle of cells, is marked. The scenario engine
// asks it whether an object lies close to an area's border.
//
//   ovk::Geometry::Grid grid(-1, 1, -1, 1, 100, 100, 3, 3, includeArea);
//   grid.isAnyCellMarked(objectBottomLeft, objectTopRight);
//
// Rows count upwards from minY, columns rightwards from minX; cell number =
// row * nbrOfCols + col. Coordinates outside the rectangle fall into the
// border cells. Built once, then only read: marking must not run
// concurrently with anything else on the same grid, the queries may.
#pragma once

#include <set>

#include "ovk/geometry/Geometry.h"

namespace ovk::Geometry {

class Grid {
 public:
  // An empty grid; its centroid is (0, 0).
  Grid(float minX, float maxX, float minY, float maxY, int nbrOfCols, int nbrOfRows, int colMargin, int rowMargin);
  // Stores the polygon's centroid, then marks its edges. Throws what
  // ovk::Geometry::getCentroid throws for a polygon without points.
  Grid(float minX, float maxX, float minY, float maxY, int nbrOfCols, int nbrOfRows, int colMargin, int rowMargin,
       const Polygon& polygon);

  // Marks the cells along every edge, the closing edge included; a single
  // point marks the block around its cell.
  void markCells(const Polygon& polygon);
  // Marks the cells along one segment with the vertical, horizontal or
  // diagonal method (exact comparisons choose).
  void markSegmentCells(const PointType<float>& p1, const PointType<float>& p2);
  void markCellsForVerticalSegment(const PointType<float>& p1, const PointType<float>& p2);
  void markCellsForHorizontalSegment(const PointType<float>& p1, const PointType<float>& p2);
  // Samples the line at 1000 steps of x from the smaller x up to, not
  // including, the larger one.
  void markCellsForDiagonalSegment(const PointType<float>& p1, const PointType<float>& p2);

  static bool isSegmentVertical(const PointType<float>& p1, const PointType<float>& p2) { return p2.x == p1.x; }
  static bool isSegmentHorizontal(const PointType<float>& p1, const PointType<float>& p2) { return p2.y == p1.y; }

  // Index of the column (row) holding x (y), clamped to the grid.
  int getColNbr(float x) const;
  int getRowNbr(float y) const;
  int adjustColNbr(int col) const;
  int adjustRowNbr(int row) const;
  // col + row * nbrOfCols, not clamped: getCellNbr(5, 2) is 205 with 100 columns.
  int getCellNbr(int col, int row) const { return col + row * nbrOfCols_; }
  // The clamped cell of the point.
  int getCellNbr(const PointType<float>& point) const;

  bool isCellMarked(int cell) const { return markedCells_.count(cell) != 0; }
  bool isCellMarked(const PointType<float>& point) const { return isCellMarked(getCellNbr(point)); }
  // Whether any cell of the rectangle of cells spanned by the two points
  // (clamped, without margins) is marked.
  bool isAnyCellMarked(const PointType<float>& p1, const PointType<float>& p2) const;

  // The centroid of the polygon given to the constructor, (0, 0) otherwise.
  const PointType<float>& getCentroid() const { return centroid_; }

 private:
  // Marks columns colFrom..colTo and rows rowFrom..rowTo, each range widened
  // by its margin and clamped.
  void markRange(int colFrom, int colTo, int rowFrom, int rowTo);

  std::set<int> markedCells_;
  float cellWidth_;
  float cellHeight_;
  float originX_;
  float originY_;
  int nbrOfCols_;
  int nbrOfRows_;
  int rowMargin_;
  int colMargin_;
  PointType<float> centroid_{0.0f, 0.0f};
};

}  // namespace ovk::Geometry
