// -c, the limit on CPU time (user and system time together), end to end:
// a child that spends its time in the kernel, where -t does not look, is
// stopped at the crossing as -t stops one in user mode; under -tree, the
// time of every process counts.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_table.h"
#include "limit_run.h"

namespace zorvik_test {
namespace {

struct CpuCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> steps;  // the fixture's
  const char* verdict;
  std::vector<std::string> stopped_by;  // empty: null, the child ended by itself
  // User + system time, from above and not reached; 0: no bound.
  long more_than_cpu_ms, most_cpu_ms;
};

void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }

class CpuLimit : public testing::TestWithParam<CpuCase> {};

TEST_P(CpuLimit, CountsUserAndSystemTime) {
  const CpuCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = c.options;
  args.push_back(kFixture);
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  const Json json = RunUnderLimits(args, dir, c.verdict, c.stopped_by);
  if (!c.stopped_by.empty()) {
    EXPECT_EQ(json["signal"].number, SIGKILL);
  }
  const long cpu_ms = static_cast<long>(json["user_ms"].number + json["system_ms"].number);
  if (c.more_than_cpu_ms != 0) {
    EXPECT_GT(cpu_ms, c.more_than_cpu_ms);
  }
  if (c.most_cpu_ms != 0) {
    EXPECT_LE(cpu_ms, c.most_cpu_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, CpuLimit,
    testing::Values(
        // A loop of read() calls spends nearly all its time in the kernel:
        // stopped once user and system time add up to more than 500 ms, long
        // before the next sample would come (a loaded machine may run it a
        // little past). Its user time alone stays far below.
        CpuCase{"KernelTimeOfAReadLoop",
                {"-c", "500"},
                {"readzero", "20000"},
                "TLE", {"cpu"}, 500, 800},
        CpuCase{"KernelTimeIsNotUserTime",
                {"-t", "500"},
                {"readzero", "1500"},
                "OK", {}, 1499, 0},
        // Four processes of 400 ms each: the tree's sum crosses the limit,
        // no process alone does.
        CpuCase{"OfAWholeTree",
                {"-tree", "-c", "500"},
                {"ignoredburn", "4", "400"},
                "TLE", {"cpu"}, 500, 1200},
        CpuCase{"OfTheChildAloneWithoutTree",
                {"-c", "500"},
                {"ignoredburn", "4", "400"},
                "OK", {}, 0, 500},
        // -poll -1 stops nothing before the child's end, which still shows
        // the breach.
        CpuCase{"FoundAtTheEndWhenSamplingOnlyThen",
                {"-m", "1000", "-poll", "-1", "-c", "100"},
                {"burn", "200"},
                "TLE", {}, 100, 0},
        CpuCase{"ZeroIsNone", {"-c", "0"}, {"burn", "150"}, "OK", {}, 0, 0},
        CpuCase{"NegativeIsNone", {"-c", "-5"}, {"burn", "150"}, "OK", {}, 0, 0}),
    CaseName());

}  // namespace
}  // namespace zorvik_test
