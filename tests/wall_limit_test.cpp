// -w, the wall-clock limit, end to end: a child that sleeps or waits is
// stopped once the real time passes the limit, at any polling interval, as
// a breach of its time would be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct WallCase {
  const char* name;
  std::vector<std::string> options;
  const char* verdict;
  std::vector<std::string> steps;  // the child's, before it sleeps
};

void PrintTo(const WallCase& c, std::ostream* os) { *os << c.name; }

class WallLimit : public testing::TestWithParam<WallCase> {};

// The run ends well before the child would: by the limit, after it.
TEST_P(WallLimit, StopsASleeperPastTheLimit) {
  const WallCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.push_back(kFixture);
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  for (const char* word : {"out", "started", "sleep", "20000"}) args.push_back(word);
  const RunResult r = RunZorvik(args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, c.verdict);
  EXPECT_GT(report.real_s, 0.3);
  EXPECT_LT(report.real_s, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Wall, WallLimit,
    testing::Values(
        WallCase{"AtTheDefaultInterval", {"-w", "300"}, "TLE", {}},
        WallCase{"WithTheSlash", {"/w", "300"}, "TLE", {}},
        WallCase{"WithALongInterval", {"-m", "1000", "-poll", "100000", "-w", "300"}, "TLE", {}},
        // -poll -1 stops nothing else before the child's end.
        WallCase{"WhenSamplingOnlyAtTheEnd", {"-m", "1000", "-poll", "-1", "-w", "300"}, "TLE",
                 {}},
        // The sample it forces is an ordinary one: it finds the memory too
        // (the limit leaves the allocation room on a loaded machine).
        WallCase{"WithTheMemoryCrossedMeanwhile",
                 {"-m", "10", "-poll", "-1", "-w", "1000"},
                 "ME&TLE",
                 {"alloc", "50000000"}}),
    CaseName());

TEST(WallLimit, ZeroOrNegativeIsNone) {
  for (const char* value : {"0", "-5"}) {
    SCOPED_TRACE(value);
    const RunResult r = RunZorvik({"-v", "-w", value, kFixture, "sleep", "150"});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_GE(Lines(r.err).size(), 2u) << r.err;
    EXPECT_EQ(Lines(r.err)[1], "Priority: 0");
    EXPECT_EQ(LastReport(r.err).verdict, "OK");
  }
}

// Under -v the limit shows at the end of the limits line, and the sample
// taken at the limit prints its line, the one the report then repeats.
TEST(WallLimit, VerboseShowsTheLimitAndTheSampleThatFoundIt) {
  const RunResult r = RunZorvik({"-v", "-t", "5000", "-w", "250", kFixture, "sleep", "20000"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[1], "Priority: 0, time limit: 5.000s, wall limit: 0.250s");
  EXPECT_EQ(lines[lines.size() - 2], lines.back());
  const std::vector<Report> reports = ReportsFrom(r.err, 3);
  for (size_t i = 0; i + 2 < reports.size(); ++i) EXPECT_EQ(reports[i].verdict, "OK");
  EXPECT_EQ(reports.back().verdict, "TLE");
}

// A child that ends within the limit is not touched by it.
TEST(WallLimit, ChildThatEndsInTimeIsOk) {
  const RunResult r = RunZorvik({"-w", "20000", kFixture, "sleep", "100", "out", "done"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "OK");
  EXPECT_LT(report.real_s, 10.0);
}

}  // namespace
}  // namespace zorvik_test
