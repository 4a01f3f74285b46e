// A heap raised by brk and lowered again between two readings of the
// figure: brk is not stopped (a stopped brk could fail with EINTR), and its
// peak is found in the kernel's peak of the mappings. That floor is never
// above what the child held, whatever mappings that never count it lays
// around the heap's peak; and under a tree, where brk is stopped, one
// member's past peak is never added to another's later growth.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "json_reader.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// The number after `word` in the fixture's output; -1 when missing.
long long FigureAfter(const std::string& out, const std::string& word) {
  const size_t at = out.find(word + " ");
  return at == std::string::npos ? -1 : atoll(out.c_str() + at + word.size() + 1);
}

struct Result {
  RunResult run;
  std::string verdict;
  long long memory = -1;  // bytes, from the result file
};

Result RunFixture(std::vector<std::string> options, const std::vector<std::string>& steps) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  options.insert(options.end(), {"-json", path, kFixture});
  options.insert(options.end(), steps.begin(), steps.end());
  Result result;
  result.run = RunZorvik(options);
  const Json json = ParseJson(ReadFile(path));
  result.verdict = json["verdict"].string;
  result.memory = json["memory_bytes"].number;
  return result;
}

struct PeakCase {
  const char* name;
  std::vector<std::string> options;
  const char* how;
  const char* verdict;
  std::vector<std::string> before = {};  // the fixture's steps first
};

void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }

class BreakPeak : public testing::TestWithParam<PeakCase> {};

constexpr long kRaised = 300000000;

// Raised by 300 MB and lowered at once, then the fixture sleeps through a
// few samples: the report holds the heap's peak, and never more than the
// fixture read of itself at that peak. Past a limit, the child may be
// stopped at the first reading after the peak, before it writes.
TEST_P(BreakPeak, CountsInTheReport) {
  const PeakCase& c = GetParam();
  std::vector<std::string> steps = c.before;
  steps.insert(steps.end(), {"breakpeak", std::to_string(kRaised), c.how, "sleep", "300"});
  const Result r = RunFixture(c.options, steps);
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  EXPECT_EQ(r.verdict, c.verdict) << r.run.err;
  EXPECT_GE(r.memory, kRaised) << r.run.out << r.run.err;
  const long long reached = FigureAfter(r.run.out, "reached");
  const long long held = FigureAfter(r.run.out, "held");
  if (reached < 0 && r.verdict == "ME") return;
  ASSERT_GE(reached, kRaised) << r.run.out;
  EXPECT_GE(r.memory, reached) << r.run.out << r.run.err;
  EXPECT_LE(r.memory, held) << r.run.out << r.run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Heap, BreakPeak,
    testing::Values(PeakCase{"Touched", {}, "touched", "OK"},
                    PeakCase{"Untouched", {}, "untouched", "OK"},
                    PeakCase{"ByAnotherThread", {}, "thread", "OK"},
                    PeakCase{"SampledOnlyAtTheEnd", {"-poll", "-1"}, "untouched", "OK"},
                    PeakCase{"ByAnotherThreadSampledOnlyAtTheEnd", {"-poll", "-1"}, "thread", "OK"},
                    PeakCase{"PastTheLimit", {"-m", "100"}, "untouched", "ME"},
                    PeakCase{"ByAnotherThreadPastTheLimit", {"-m", "100"}, "thread", "ME"},
                    PeakCase{"PastTheLimitSampledOnlyAtTheEnd", {"-m", "100", "-poll", "-1"},
                             "untouched", "ME"},
                    // A new program's peak of the mappings starts afresh.
                    PeakCase{"AfterAnExec", {}, "untouched", "OK", {"exec", "fixture"}},
                    PeakCase{"AfterAnExecPastTheLimit", {"-m", "100"}, "untouched", "ME",
                             {"touch", "50000000", "exec", "fixture"}}),
    CaseName());

struct DodgeCase {
  const char* name;
  const char* kind;
  long uncounted;
  bool peak_seen;  // the heap's peak is in the report (else only a floor below it)
};

void PrintTo(const DodgeCase& c, std::ostream* os) { *os << c.name; }

class BreakDodge : public testing::TestWithParam<DodgeCase> {};

constexpr long kDodgeRaised = 200000000;

// Mappings that never count laid around the heap's peak and taken away
// after it raise the kernel's peak of the mappings, not the figure: under
// a limit below the peak of the mappings and above what the fixture held,
// the run is not stopped, and the report is never above what it held.
TEST_P(BreakDodge, NeverRaisesTheReportPastWhatWasHeld) {
  const DodgeCase& c = GetParam();
  const Result r = RunFixture({"-m", "250"}, {"breakdodge", std::to_string(kDodgeRaised),
                                       std::to_string(c.uncounted), c.kind, "sleep", "300"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  const long long held = FigureAfter(r.run.out, "held");
  ASSERT_GT(held, kDodgeRaised) << r.run.out;
  EXPECT_EQ(r.verdict, "OK") << r.run.err;
  EXPECT_LE(r.memory, held) << r.run.out << r.run.err;
  if (c.peak_seen) {
    EXPECT_GE(r.memory, kDodgeRaised) << r.run.out << r.run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heap, BreakDodge,
    testing::Values(DodgeCase{"UnmappedNoAccess", "none", 500000000, true},
                    DodgeCase{"UnmappedShared", "shared", 500000000, true},
                    DodgeCase{"UnmappedSharedFile", "file", 500000000, true},
                    DodgeCase{"DetachedSystemVSharedMemory", "shm", 500000000, true},
                    DodgeCase{"GivenWriteAccess", "grant", 100000000, true},
                    // brk itself takes away pages laid in the heap that do
                    // not count: no floor is drawn from then on.
                    DodgeCase{"InTheHeapItself", "heap", 150000000, false}),
    CaseName());

// Under a tree, one process peaks by brk and lowers its break, then
// another grows as far: at no moment did the two hold both peaks at once,
// and the sum stays under a limit that both peaks together would break.
TEST(BreakPeakUnderATree, OneMembersPastPeakIsNotAddedToAnothersLaterGrowth) {
  const Result r = RunFixture({"-tree", "-m", "100"}, {"breakpeakfork", "60000000"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  const long long held = FigureAfter(r.run.out, "held");
  ASSERT_GT(held, 60000000) << r.run.out;
  EXPECT_EQ(r.verdict, "OK") << r.run.err;
  EXPECT_GE(r.memory, 60000000) << r.run.err;
  EXPECT_LE(r.memory, held) << r.run.out << r.run.err;
}

}  // namespace
}  // namespace zorvik_test
