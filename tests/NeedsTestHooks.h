// The whole programs tell a test that start-up is through (the ready file)
// and what their receivers did (the journal) only when built with their
// test hooks (-DSW_TEST_HOOKS=ON). A test that waits on either derives its
// fixture from NeedsTestHooks, and is skipped, with that reason, in a tree
// built without them.
//
//   class ScenewatchCounting : public e2e::NeedsTestHooks {};
//   TEST_F(ScenewatchCounting, ...) { ... }
#pragma once

#include <gtest/gtest.h>

namespace e2e {

// Whether the programs of this build have their test hooks.
bool programsHaveTestHooks();

class NeedsTestHooks : public ::testing::Test {
 protected:
  // A fixture's own SetUp calls this first and returns when IsSkipped().
  void SetUp() override {
    if (!programsHaveTestHooks()) GTEST_SKIP() << "needs a build with test hooks";
  }
};

}  // namespace e2e
