// The test workload under the runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

const char* const kOutLine = "this goes to standard output\n";
const char* const kErrLine = "writing this to standard error\n";
// kFullOutput is the stdout line followed by the checksum line that the workload prints only after
// its loop finishes; limited runs expect kOutLine alone.
const std::string kFullOutput = std::string(kOutLine) + "767107648\n";

// With no limits, stderr holds the workload's own line and then the runner's report line, so it
// has exactly two lines and the report is the last.
TEST(Workload, RunsToItsChecksumWithoutLimits) {
  const RunResult r = RunZorvik({kWorkload});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kFullOutput);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // Lines strips each newline, so one is added back before comparing with kErrLine.
  EXPECT_EQ(lines[0] + "\n", kErrLine);
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

// With -out and -err, the child's streams go to the files, leaving the runner's stdout empty and
// its stderr holding only the report line.
TEST(Workload, RedirectedStreamsHoldExactlyItsLines) {
  TempDir dir;
  const RunResult r =
      RunZorvik({"-out", dir.Path("out"), "-err", dir.Path("err"), kWorkload});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
  EXPECT_EQ(ReadFile(dir.Path("out")), kFullOutput);
  EXPECT_EQ(ReadFile(dir.Path("err")), kErrLine);
}

// Terminated during its loop, it never writes the checksum.
struct LimitCase {
  const char* name;
  // The full runner arguments: one limit flag and its value, then the workload's name.
  std::vector<std::string> args;
  // The expected first field of the report line.
  const char* verdict;
};

// Shown for GetParam() in test listings.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WorkloadLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(WorkloadLimit, StopsItBeforeTheChecksum) {
  const LimitCase& c = GetParam();
  const RunResult r = RunZorvik(c.args);
  // The runner itself still exits 0 when a limit stops its child.
  EXPECT_EQ(r.exit_code, 0);
  // Only the first line reaches stdout, because the workload flushes it before the loop.
  EXPECT_EQ(r.out, kOutLine);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0] + "\n", kErrLine);
  EXPECT_EQ(LastReport(r.err).verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Workload, WorkloadLimit,
    testing::Values(LimitCase{"Memory", {"-m", "4", kWorkload}, "ME"},
                    LimitCase{"Time", {"-t", "100", kWorkload}, "TLE"}),
    CaseName());

}  // namespace
}  // namespace zorvik_test
