/*
 * Runs the child mode named on the command line if one applies; otherwise it runs every registered
 * test.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

int main(int argc, char** argv) {
  // A negative code from run_child_mode means no child mode was asked for, so the arguments go to
  // the test framework.
  if (int rc = ostest::run_child_mode(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
