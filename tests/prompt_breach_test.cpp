// A limit crossed between two samples ends the runner's wait at once: the
// child is stopped at the crossing, not at the next sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct PromptCase {
  const char* name;
  std::vector<std::string> args;
  const char* verdict;
  std::string out;  // "done" when the child was left to finish
  bool stopped_before_first_sample;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptBreach : public testing::TestWithParam<PromptCase> {};

// Samples 5 s apart: a child stopped before the first is due was stopped by
// the layer's own word, not by a sample.
TEST_P(PromptBreach, ChildIsStoppedAtTheCrossing) {
  const PromptCase& c = GetParam();
  const RunResult r = RunZorvik(c.args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, c.out);
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, c.verdict);
  if (c.stopped_before_first_sample) {
    EXPECT_LT(report.real_s, 5.0) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Supervision, PromptBreach,
    testing::Values(
        // The user time crosses 100 ms long before the 3 s of work are done.
        PromptCase{"UserTime",
                   {"-m", "1000", "-poll", "5000", "-t", "100", kFixture, "burn", "3000", "out",
                    "done"},
                   "TLE", "", true},
        // Found by the reading before the unmapping, at once.
        PromptCase{"MemorySpike",
                   {"-m", "100", "-poll", "5000", kFixture, "spike", "300000000", "sleep",
                    "8000", "out", "done"},
                   "ME", "", true},
        // A child with only the memory limit is not stopped for its time.
        PromptCase{"TimeAloneIsNoLimit",
                   {"-m", "1000", "-poll", "5000", kFixture, "burn", "300", "out", "done"}, "OK",
                   "done\n", true},
        // -poll -1 stops nothing before the end, however early it is crossed.
        PromptCase{"NothingStoppedUnderPollMinusOne",
                   {"-m", "100", "-poll", "-1", "-t", "50", kFixture, "spike", "300000000",
                    "burn", "200", "out", "done"},
                   "ME&TLE", "done\n", false}),
    CaseName());

}  // namespace
}  // namespace zorvik_test
