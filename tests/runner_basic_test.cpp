// The runner's main paths, end to end.
#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(RunnerBasic, CleanChildIsOkAndOutputPassesThrough) {
  const RunResult r = RunZorvik({kFixture, "out", "hello", "err", "oops"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hello\n");
  const std::vector<std::string> lines = Lines(r.err);
  // Exactly two lines: the child's own "oops" passed through first, then the runner's report line,
  // which LastReport reads from the end of standard error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "oops");
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

TEST(RunnerBasic, MissingProgramIsReportedWithItsErrno) {
  const RunResult r = RunZorvik({"no-such-program-zorvik", "a"});
  // 2 is ENOENT, the same errno the message's second line spells out; no report line follows, as
  // the whole of standard error is compared.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error during invoking: no-such-program-zorvik a\n"
            "No such file or directory\n");
}

}  // namespace
}  // namespace zorvik_test
