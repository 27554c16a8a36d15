// The dense assignment solver: optimal against brute force on small random
// matrices (with ties), optimal by its dual prices on big ones, the size
// limit, and a full-size solve on a thread with default attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>

#include "radar/association/TrackAssociator.h"

namespace {

using namespace scw::RadarVideoFusion;

// Tries all n! column orders, so it is meant for small n: 8 gives 40320. The sorted start is
// needed because next_permutation stops after the last order in sequence.
double bruteForce(int n, const std::vector<double>& costs) {
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  double best = 1e300;
  do {
    double total = 0;
    for (int i = 0; i < n; ++i) total += costs[i * n + perm[i]];
    best = std::min(best, total);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

// Complementary slackness: reduced costs are never negative and zero on the
// assignment, which proves the assignment optimal.
void expectOptimalByDuals(int n, const std::vector<double>& costs) {
  // Any assignment uses each row and column once, so its cost is at least the sum of all u and v
  // when no reduced cost is negative. This one reaches that sum, so none is cheaper. The check
  // needs no second solver and works at sizes brute force cannot reach.
  std::vector<int> rowsol(n), colsol(n);
  std::vector<double> u(n), v(n);
  jvaSolve(n, costs.data(), rowsol.data(), colsol.data(), u.data(), v.data());
  std::vector<int> seen(n, 0);
  for (int i = 0; i < n; ++i) {
    ASSERT_GE(rowsol[i], 0);
    ASSERT_LT(rowsol[i], n);
    ASSERT_EQ(seen[rowsol[i]]++, 0) << "column taken twice";
    ASSERT_EQ(colsol[rowsol[i]], i);
    EXPECT_NEAR(costs[static_cast<size_t>(i) * n + rowsol[i]] - u[i] - v[rowsol[i]], 0.0, 1e-6);
    for (int j = 0; j < n; ++j) ASSERT_GE(costs[static_cast<size_t>(i) * n + j] - u[i] - v[j], -1e-6);
  }
}

Config jvaConfig() {
  Config config;
  config.moduleConfig.useJVA = true;
  return config;
}

TEST(AssignmentSolver, MatchesBruteForceAndReportsOnlyGatedPairs) {
  std::mt19937 random(20261214);
  for (int round = 0; round < 300; ++round) {
    const int rows = 1 + static_cast<int>(random() % 8);
    const int columns = 1 + static_cast<int>(random() % 8);
    const bool ties = round % 2 == 0;  // small integers make many equal costs
    CostMatrix cost(rows, columns);
    GateMatrix gate(rows, columns);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < columns; ++j) {
        gate[i][j] = random() % 4 != 0;
        // Gated costs stay below 100, so even 8 of them total less than one blocked cell at 9999.
        // The cheapest solution therefore uses as few blocked cells as possible.
        cost[i][j] = !gate[i][j] ? blockedCost : ties ? static_cast<double>(random() % 4) : (random() % 100000) / 1000.0;
      }
    }
    const int n = std::max(rows, columns);
    std::vector<double> padded(n * n, blockedCost);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < columns; ++j) padded[i * n + j] = cost[i][j];
    }
    std::vector<int> rowsol(n, -1);
    JVA(n, padded.data(), rowsol.data());
    double total = 0;
    for (int i = 0; i < n; ++i) total += padded[i * n + rowsol[i]];
    // Compares totals, not columns, since ties allow several optimal assignments.
    ASSERT_NEAR(total, bruteForce(n, padded), 1e-9) << rows << " x " << columns << " round " << round;

    TrackAssociator associator(jvaConfig());
    associator.runJVA(rows, columns, cost, gate);
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < rows; ++i) {
      // Takes the columns from JVA itself, so runJVA has to pad the same way and settle ties
      // alike, then drop padding and ungated cells.
      if (rowsol[i] < columns && gate[i][rowsol[i]]) expected.emplace_back(i, rowsol[i]);
    }
    EXPECT_EQ(associator.associations, expected);
  }
}

TEST(AssignmentSolver, SolvesUpTo512AndRefusesMore) {
  std::mt19937 random(7);
  CostMatrix cost(512, 100);
  for (int i = 0; i < 512; ++i) {
    for (int j = 0; j < 100; ++j) cost[i][j] = (random() % 100000) / 100.0;
  }
  TrackAssociator associator(jvaConfig());
  // Padded to 512 x 512, so 412 rows end on padding and 100 pairs remain. The set below confirms
  // that they use 100 different columns.
  associator.runJVA(512, 100, cost, GateMatrix(512, 100, true));
  EXPECT_EQ(associator.associations.size(), 100u);
  std::set<int> columns;
  for (const auto& pair : associator.associations) columns.insert(pair.second);
  EXPECT_EQ(columns.size(), 100u);

  TrackAssociator refusing(jvaConfig());
  try {
    refusing.runJVA(513, 1, CostMatrix(513, 1, 1.0), GateMatrix(513, 1, true));
    FAIL() << "513 rows accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "One of the JVA costMatrix dimensions was too big (>512)");
  }
  EXPECT_TRUE(refusing.associations.empty());

  std::vector<double> square(300 * 300);
  // Only 50 distinct values over 90000 cells, so the dual check runs on a problem full of ties.
  for (double& c : square) c = static_cast<double>(random() % 50);
  expectOptimalByDuals(300, square);
}

TEST(AssignmentSolver, FullSizeSolveFitsTheStackOfADefaultThread) {
  std::mt19937 random(11);
  CostMatrix cost(512, 512);
  for (int i = 0; i < 512; ++i) {
    for (int j = 0; j < 512; ++j) cost[i][j] = (random() % 100000) / 100.0;
  }
  TrackAssociator associator(jvaConfig());
  // The matrix alone takes 512 * 512 * 8 bytes = 2 MiB, so working copies of that size must stay
  // off the thread's stack. The lambda captures by reference; join has to come before the results
  // are read.
  std::thread worker([&] { associator.runJVA(512, 512, cost, GateMatrix(512, 512, true)); });
  worker.join();
  ASSERT_EQ(associator.associations.size(), 512u);
  expectOptimalByDuals(512, std::vector<double>(cost.data(), cost.data() + 512 * 512));
}

}  // namespace
