/*
 * Empty input must still yield one newline-ended line, status 1 and silent stderr.
 */
#include <gtest/gtest.h>

#include "support/run_program.h"

TEST(Smoke, EmptyInputFailsWithOneLine) {
  ProgramRun run = run_velvane("");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}
