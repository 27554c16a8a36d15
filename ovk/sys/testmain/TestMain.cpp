// GoogleTest's main, with one more exit status: kAllSkipped when every test
// that ran was skipped (CTest's SKIP_RETURN_CODE).
#include <gtest/gtest.h>

namespace {

constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status != 0) return status;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const bool allSkipped = unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count();
  return allSkipped ? kAllSkipped : 0;
}
