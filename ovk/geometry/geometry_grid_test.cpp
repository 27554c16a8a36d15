/*
 * Checks how a Grid turns coordinates into column, row and cell numbers, and which cells it marks
 * around points, segments and polygons. Marking tests let the constructor or markSegmentCells do
 * the work, then compare counts, single cells or the whole set from markedCells with values worked
 * out by hand. Sloping segments are compared with systemDiagonalCells instead, a separate sampling
 * loop that still relies on the grid's own index functions, so a wrong index would shift both
 * sides alike and has to be caught by the index tests. The last two tests first prove that their
 * segment stalls that loop, then run the bounded marking on it.
 */
#include "ovk/geometry/Grid.h"

#include <gtest/gtest.h>

#include <boost/geometry/algorithms/centroid.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/geometry_testing.h"

namespace {

using namespace ovk::Geometry;
using namespace ovk::Geometry::testing;

// The grid the scenario engine uses: 100 by 100 cells of 0.02 over -1..1,
// margins of 3 cells.
Grid sceneGrid() { return Grid(-1, 1, -1, 1, 100, 100, 3, 3); }

// The centre of a cell, safely inside it whatever the rounding.
P cellCentre(int col, int row) { return {-1 + (col + 0.5f) * 0.02f, -1 + (row + 0.5f) * 0.02f}; }

// The caller passes columns times rows as cells; a smaller number would silently leave marked
// cells of the upper rows out of the comparison.
std::set<int> markedCells(const Grid& grid, int cells) {
  std::set<int> marked;
  for (int cell = 0; cell < cells; ++cell) {
    if (grid.isCellMarked(cell)) marked.insert(cell);
  }
  return marked;
}

// The diagonal marking as first written: sample, then
// x += step while x < end, without a bound. Returns false when it would not
// have ended.
bool systemDiagonalCells(const Grid& grid, P p1, P p2, int colMargin, int rowMargin, std::set<int>& cells) {
  // Divides by the x difference, so the points must differ in x: an exactly vertical segment has
  // no slope here.
  const float slope = (p2.y - p1.y) / (p2.x - p1.x);
  const float intercept = p2.y - p2.x * slope;
  const float start = std::min(p1.x, p2.x);
  const float end = std::max(p1.x, p2.x);
  const float step = (end - start) / 1000;
  float x = start;
  // The step is a thousandth of the x range, so a run that advances ends after roughly 1000
  // samples. Reaching 100000 therefore means that x stands still.
  for (int samples = 0; samples < 100000; ++samples) {
    // Taking y from the line equation at the current x keeps each sample on the line even when
    // rounding has made the steps uneven.
    const float y = intercept + x * slope;
    const int col = grid.getColNbr(x), row = grid.getRowNbr(y);
    // Both ends of the block are clamped, so it is clipped at the border: row 1 with a margin of 3
    // covers rows 0 to 4, not -2 to 4.
    for (int r = grid.adjustRowNbr(row - rowMargin); r <= grid.adjustRowNbr(row + rowMargin); ++r) {
      for (int c = grid.adjustColNbr(col - colMargin); c <= grid.adjustColNbr(col + colMargin); ++c) {
        cells.insert(grid.getCellNbr(c, r));
      }
    }
    // The sum is rounded to the nearest float. A step below half the float spacing at x leaves x
    // unchanged, which is the endless case the sample limit catches.
    x = x + step;
    if (!(x < end)) return true;
  }
  return false;
}

TEST(Grid, TheDocumentedExampleSquare) {
  const Grid grid(-1, 1, -1, 1, 100, 100, 3, 3, rect(-0.5f, -0.5f, 0.5f, 0.5f));
  const int edgeCol = grid.getColNbr(-0.5f);
  const int middleRow = grid.getRowNbr(0);
  ASSERT_EQ(edgeCol, 25);
  ASSERT_EQ(middleRow, 50);
  struct Case { const char* what; int cell; bool marked; };
  // The left edge lies in column 25, so its band covers columns 22 to 28: three columns to either
  // side are marked, the fourth is not. The lower edge lies in row 25 and gives rows 22 to 28 in
  // the same way.
  const Case cases[] = {
      {"the centre", grid.getCellNbr(P{0, 0}), false},
      {"on the left edge", grid.getCellNbr(P{-0.5f, 0}), true},
      {"three columns left of it", grid.getCellNbr(edgeCol - 3, middleRow), true},
      {"four columns left of it", grid.getCellNbr(edgeCol - 4, middleRow), false},
      {"three columns inside", grid.getCellNbr(edgeCol + 3, middleRow), true},
      {"four columns inside", grid.getCellNbr(edgeCol + 4, middleRow), false},
      {"three rows below the lower left corner", grid.getCellNbr(edgeCol, 22), true},
      {"four rows below it", grid.getCellNbr(edgeCol, 21), false},
  };
  for (const auto& c : cases) EXPECT_EQ(grid.isCellMarked(c.cell), c.marked) << c.what;
  EXPECT_EQ(coords(grid.getCentroid()), std::make_pair(0.0f, 0.0f));
  // Four bands of 7 cells across the square's 57-cell span, less the overlaps.
  EXPECT_EQ(markedCells(grid, 10000).size(), 57u * 57u - 43u * 43u);
}

TEST(Grid, ConstructorStoresTheCentroidBeforeMarking) {
  EXPECT_EQ(coords(sceneGrid().getCentroid()), std::make_pair(0.0f, 0.0f));
  const Grid grid(-1, 1, -1, 1, 100, 100, 3, 3, rect(0, 0, 0.5f, 0.25f));
  EXPECT_EQ(coords(grid.getCentroid()), std::make_pair(0.25f, 0.125f));
  // An empty polygon has no centroid, so construction fails instead of yielding a grid without
  // marks.
  EXPECT_THROW(Grid(-1, 1, -1, 1, 100, 100, 3, 3, polygon({})), boost::geometry::centroid_exception);
}

TEST(Grid, IndicesTruncateAndClamp) {
  const Grid grid(0, 10, 0, 5, 10, 5, 0, 0);  // cells of 1 by 1
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* what; float value; int col, row; };
  // The same value goes to both axes, and the upper clamps differ: 12 becomes column 9 of 10 but
  // row 4 of 5. Converting NaN, an infinity or 1e30 to int is undefined in C++, so these rows need
  // an answer settled before any such conversion.
  const Case cases[] = {
      {"exactly on a cell's left edge: that cell", 3, 3, 3},
      {"just below it", 2.999f, 2, 2},
      {"slightly left of the origin", -0.001f, 0, 0},
      {"far left", -50, 0, 0},
      {"on the right edge", 10, 9, 4},
      {"beyond the right edge", 12, 9, 4},
      {"NaN", std::nanf(""), 0, 0},
      {"+infinity", inf, 9, 4},
      {"-infinity", -inf, 0, 0},
      {"beyond the int range", 1e30f, 9, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid.getColNbr(c.value), c.col) << c.what;
    EXPECT_EQ(grid.getRowNbr(c.value), c.row) << c.what;
  }
  EXPECT_EQ(grid.adjustColNbr(-3), 0);
  EXPECT_EQ(grid.adjustColNbr(10), 9);
  EXPECT_EQ(grid.adjustRowNbr(5), 4);
  EXPECT_EQ(grid.adjustRowNbr(2), 2);
}

TEST(Grid, CellNumbers) {
  const Grid grid = sceneGrid();
  // The number is column + columns * row, here 5 + 100 * 2. Column 150 just runs on into the next
  // row, 150 + 200 = 350, while the overload taking a point clamps column and row first.
  EXPECT_EQ(grid.getCellNbr(5, 2), 205);
  EXPECT_EQ(grid.getCellNbr(150, 2), 350) << "not clamped";
  EXPECT_EQ(grid.getCellNbr(P{5, 5}), 9999) << "a point far outside is a clamped border cell";
  EXPECT_EQ(grid.getCellNbr(P{-5, 0}), 5000);
  EXPECT_EQ(grid.getCellNbr(cellCentre(7, 3)), 307);
}

TEST(Grid, PointQueriesAgreeWithCellNumbersOnNonSquareGrids) {
  struct Shape { int cols, rows; };
  // Unequal column and row counts expose a swapped factor in the cell number, which a square grid
  // would hide. The sampled points reach 0.2 beyond the grid on each side, so clamped points are
  // compared as well.
  for (const Shape shape : {Shape{10, 7}, Shape{3, 20}, Shape{100, 100}}) {
    const Grid grid(-1, 1, -1, 1, shape.cols, shape.rows, 1, 0, polygon({{-0.6f, -0.2f}, {0.4f, 0.7f}, {0.1f, -0.9f}}));
    int marked = 0;
    for (float x = -1.2f; x <= 1.2f; x += 0.05f) {
      for (float y = -1.2f; y <= 1.2f; y += 0.05f) {
        const P point{x, y};
        const int cell = grid.getCellNbr(point);
        ASSERT_EQ(cell, grid.getColNbr(x) + shape.cols * grid.getRowNbr(y));
        EXPECT_EQ(grid.isCellMarked(point), grid.isCellMarked(cell)) << x << "," << y;
        marked += grid.isCellMarked(point) ? 1 : 0;
      }
    }
    // Two queries that both answer false everywhere would also agree, so at least one sampled
    // point has to be marked.
    EXPECT_GT(marked, 0) << shape.cols << "x" << shape.rows;
  }
}

TEST(Grid, SinglePointsMarkTheirBlock) {
  // A full block is 7 by 7 cells. In the corner only offsets 0 to 3 remain on each axis, 4 by 4,
  // and at the lower edge 7 by 4. The point (3, 3) is first moved to cell (99, 99) and gets its
  // margin from there.
  struct Case { const char* what; P point; std::size_t cells; };
  const Case cases[] = {
      {"in the middle", {0.01f, 0.01f}, 49},
      {"in a corner: clipped", {-1, -1}, 16},
      {"beyond a corner: clamped and clipped", {3, 3}, 16},
      {"at an edge", {0.01f, -1}, 28},
  };
  for (const auto& c : cases) {
    const Grid grid(-1, 1, -1, 1, 100, 100, 3, 3, polygon({c.point}));
    EXPECT_EQ(markedCells(grid, 10000).size(), c.cells) << c.what;
    EXPECT_TRUE(grid.isCellMarked(c.point)) << c.what;
  }
}

TEST(Grid, MethodChoiceAndStraightSegments) {
  // The comparison is exact: one float step of difference in x already makes a segment sloping,
  // which is how nearly vertical edges come to be sampled.
  EXPECT_TRUE(Grid::isSegmentVertical({0.5f, 0}, {0.5f, 1}));
  EXPECT_FALSE(Grid::isSegmentVertical({0.5f, 0}, {std::nextafter(0.5f, 1.0f), 1}));
  EXPECT_TRUE(Grid::isSegmentHorizontal({0, 0.5f}, {1, 0.5f}));
  EXPECT_FALSE(Grid::isSegmentHorizontal({0, 0.5f}, {1, 0.5000001f}));

  // Rows 50 to 60 are 11 cells, plus 3 at each end makes 17; the width is 3 + 1 + 3 = 7. In column
  // 1 the margin is cut at column 0, leaving columns 0 to 4.
  struct Case { const char* what; P p1, p2; int cols, rows; };
  const Case cases[] = {
      {"vertical, downwards", cellCentre(40, 60), cellCentre(40, 50), 7, 17},
      {"horizontal, leftwards", cellCentre(60, 40), cellCentre(50, 40), 17, 7},
      {"vertical at the left border: clipped", cellCentre(1, 10), cellCentre(1, 20), 5, 17},
  };
  for (const auto& c : cases) {
    Grid grid = sceneGrid();
    grid.markSegmentCells(c.p1, c.p2);
    EXPECT_EQ(markedCells(grid, 10000).size(), static_cast<std::size_t>(c.cols * c.rows)) << c.what;
  }
}

TEST(Grid, NegativeMarginsMarkNothing) {
  // With a margin of -1 a block would start one past its cell and end one before it, so it is
  // empty.
  const Grid grid(-1, 1, -1, 1, 100, 100, -1, -1, rect(-0.5f, -0.5f, 0.5f, 0.5f));
  EXPECT_TRUE(markedCells(grid, 10000).empty());
}

TEST(Grid, AnyCellOfARectangleOfCells) {
  const Grid grid(-1, 1, -1, 1, 100, 100, 3, 3, rect(-0.5f, -0.5f, 0.5f, 0.5f));
  // The marked band covers cells 22 to 28 and 72 to 78 on either axis. Columns 10 to 22 in rows 90
  // to 95 reach a marked column but lie above row 78, so nothing is found; columns and rows 10 to
  // 22 meet the band in the single cell (22, 22).
  struct Case { const char* what; P p1, p2; bool marked; };
  const Case cases[] = {
      {"both points in one unmarked cell", {0.001f, 0.001f}, {0.002f, 0.003f}, false},
      {"on opposite sides of the left border", {-0.8f, 0}, {0, 0}, true},
      {"the same, points swapped", {0, 0}, {-0.8f, 0}, true},
      {"inside, clear of the margins", {-0.3f, -0.3f}, {0.3f, 0.3f}, false},
      {"outside, clear of the margins", {0.7f, 0.7f}, {0.9f, 0.9f}, false},
      {"one marked cell", cellCentre(22, 50), cellCentre(22, 50), true},
      {"above the square, up to the margin column", cellCentre(10, 90), cellCentre(22, 95), false},
      {"corner block reached diagonally", cellCentre(10, 10), cellCentre(22, 22), true},
      {"all of it, beyond the grid", {-5, -5}, {5, 5}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(grid.isAnyCellMarked(c.p1, c.p2), c.marked) << c.what;
}

// Where the system's loop ends, the bounded loop marks exactly its cells.
TEST(Grid, DiagonalEdgesMarkWhatTheSystemMarks) {
  struct Case {
    const char* what;
    float minX, maxX, minY, maxY;
    int cols, rows, colMargin, rowMargin;
    P p1, p2;
  };
  const Case cases[] = {
      {"45 degrees", -1, 1, -1, 1, 100, 100, 3, 3, {-0.5f, -0.5f}, {0.5f, 0.5f}},
      {"45 degrees, right to left", -1, 1, -1, 1, 100, 100, 3, 3, {0.5f, 0.5f}, {-0.5f, -0.5f}},
      {"steep", -1, 1, -1, 1, 100, 100, 3, 3, {0.1f, -0.9f}, {0.12f, 0.9f}},
      {"shallow, falling", -1, 1, -1, 1, 100, 100, 3, 3, {-0.9f, 0.3f}, {0.9f, 0.1f}},
      {"partly outside: clamped", -1, 1, -1, 1, 100, 100, 3, 3, {-1.5f, 0}, {1.5f, 0.3f}},
      {"no margins", -1, 1, -1, 1, 100, 100, 0, 0, {-0.7f, 0.8f}, {0.6f, -0.4f}},
      {"rounded steps: over 1000 samples", -1, 1, -1, 1, 100, 100, 0, 0, {0.3f, -1}, {0.3001f, 1}},
      {"other grid and margins", 0, 4, -1, 1, 40, 25, 1, 2, {0.2f, -0.8f}, {3.7f, 0.9f}},
  };
  for (const auto& c : cases) {
    Grid grid(c.minX, c.maxX, c.minY, c.maxY, c.cols, c.rows, c.colMargin, c.rowMargin);
    std::set<int> expected;
    // The helper uses the grid only to convert coordinates, so it can run before marking. A run
    // cut off by the limit would give no valid expectation.
    ASSERT_TRUE(systemDiagonalCells(grid, c.p1, c.p2, c.colMargin, c.rowMargin, expected)) << c.what;
    grid.markSegmentCells(c.p1, c.p2);
    EXPECT_EQ(markedCells(grid, c.cols * c.rows), expected) << c.what;
  }
}

// x + step == x: the system's loop never ends. The bounded one ends and marks
// the edge's column over its whole height.
TEST(Grid, NearlyVerticalEdgesEnd) {
  // The two x values are neighbouring floats, so a thousandth of their distance is lost when added
  // to either.
  const P bottom{0.5f, -0.5f};
  const P top{std::nextafter(0.5f, 1.0f), 0.5f};
  {
    Grid probe = sceneGrid();
    std::set<int> unused;
    ASSERT_FALSE(systemDiagonalCells(probe, bottom, top, 0, 0, unused)) << "the case must hang the system's loop";
  }

  // Without margins the result must be exactly one column, which shows both skipped rows and stray
  // cells.
  Grid grid(-1, 1, -1, 1, 100, 100, 0, 0);
  grid.markSegmentCells(bottom, top);
  const int col = grid.getColNbr(0.5f);
  std::set<int> column;
  for (int row = grid.getRowNbr(-0.5f); row <= grid.getRowNbr(0.5f); ++row) column.insert(grid.getCellNbr(col, row));
  EXPECT_EQ(markedCells(grid, 10000), column);

  // Through the constructor, as the scenario engine builds its grids.
  const Grid area(-1, 1, -1, 1, 100, 100, 3, 3, polygon({bottom, top, {-0.5f, 0.5f}, {-0.5f, -0.5f}}));
  // Row 50 is far from the horizontal edges, so the marks around this column can come only from
  // the nearly vertical edge.
  const int middleRow = area.getRowNbr(0);
  EXPECT_TRUE(area.isCellMarked(area.getCellNbr(col + 3, middleRow)));
  EXPECT_TRUE(area.isCellMarked(area.getCellNbr(col - 3, middleRow)));
  EXPECT_FALSE(area.isCellMarked(area.getCellNbr(col - 4, middleRow)));
  EXPECT_FALSE(area.isCellMarked(area.getCellNbr(col + 4, middleRow)));
}

TEST(Grid, NearlyVerticalEdgesFarFromTheOriginEnd) {
  // Far out the float spacing is coarse: an x range of one spacing at 1000
  // is 6e-5, which a step of a thousandth cannot cross.
  Grid grid(999, 1001, -1, 1, 20, 20, 1, 1);
  const P p1{1000, -0.9f}, p2{std::nextafter(1000.0f, 2000.0f), 0.9f};
  std::set<int> unused;
  ASSERT_FALSE(systemDiagonalCells(grid, p1, p2, 1, 1, unused));
  grid.markSegmentCells(p1, p2);
  // Every row between the end points must be reached. The neighbouring columns, which the margin
  // of 1 also covers, are not looked at.
  for (int row = grid.getRowNbr(-0.9f); row <= grid.getRowNbr(0.9f); ++row) {
    EXPECT_TRUE(grid.isCellMarked(grid.getCellNbr(grid.getColNbr(1000), row))) << row;
  }
}

}  // namespace
