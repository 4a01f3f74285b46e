// Memory that a child hides from the watch, or takes all at once, end to
// end: each route is a fixture step (tests/fixtures/memory_routes.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

constexpr long kHidden = 300000000;  // bytes, never touched

struct HidingCase {
  const char* name;
  const char* route;
  const char* out;  // what the child writes once the route has worked
};

void PrintTo(const HidingCase& c, std::ostream* os) { *os << c.name; }

class Hiding : public testing::TestWithParam<HidingCase> {};

// The memory is mapped by a call the watch lets through, then made to leave
// the figure by the route. Run to its end (-poll -1), the child gets the
// verdict its peak deserves.
TEST_P(Hiding, HiddenMemoryCountsAgainstTheLimit) {
  const HidingCase& c = GetParam();
  const RunResult r =
      RunZorvik({"-m", "100", "-poll", "-1", kFixture, "dodge", c.route, std::to_string(kHidden)});
  if (r.out.compare(0, 12, "unavailable ") == 0) {
    GTEST_SKIP() << "this kernel does not run " << c.route
                 << " (i386 emulation off, or no x32 ABI)";
  }
  EXPECT_EQ(r.out, c.out) << "the route did not work";
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "ME");
  EXPECT_GE(report.memory_mb, kHidden / 1e6);
}

INSTANTIATE_TEST_SUITE_P(
    MemoryRoutes, Hiding,
    testing::Values(
        // Unmapped by a process that shares the child's memory.
        HidingCase{"UnmappedByVforkChild", "vfork", "dodged\n"},
        HidingCase{"UnmappedByCloneVmProcess", "clonevm", "dodged\n"},
        // Calls of the other ABIs.
        HidingCase{"UnmappedByI386Call", "i386munmap", "dodged\n"},
        HidingCase{"ExitByI386Call", "i386exit", ""},
        HidingCase{"UnmappedByX32Call", "x32munmap", "dodged\n"},
        HidingCase{"ExitByX32Call", "x32exit", ""},
        // Dropped with the whole program.
        HidingCase{"Exec", "exec", "execd\n"},
        // Ended by a signal it sends itself.
        HidingCase{"Kill", "kill", ""},
        HidingCase{"Tkill", "tkill", ""},
        HidingCase{"Tgkill", "tgkill", ""},
        HidingCase{"Sigqueue", "sigqueue", ""},
        HidingCase{"TgSigqueue", "tgsigqueue", ""},
        HidingCase{"PidfdSendSignal", "pidfd", ""},
        HidingCase{"Abort", "abort", ""},
        // Replaced by a mapping that failed, after the old one was gone.
        HidingCase{"FailedFixedMappingOverIt", "fixedfailed", "dodged\n"},
        // Replaced by a mapping that does not count, or made read-only.
        HidingCase{"ShmatWithRemap", "shmremap", "dodged\n"},
        HidingCase{"FixedSharedMapping", "fixedshared", "dodged\n"},
        HidingCase{"FixedSharedValidateMapping", "fixedsharedvalidate", "dodged\n"},
        HidingCase{"FixedReadOnlyMapping", "fixedreadonly", "dodged\n"},
        HidingCase{"MprotectReadOnly", "mprotectread", "dodged\n"},
        HidingCase{"MremapShrink", "mremapshrink", "dodged\n"},
        HidingCase{"MremapFixedOverIt", "mremapfixed", "dodged\n"}),
    CaseName());

struct GrowthCase {
  const char* name;
  std::vector<std::string> steps;
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class LargeGrowth : public testing::TestWithParam<GrowthCase> {};

constexpr double kLimitMb = 64, kStepMb = 8;

// Allocated in 8 MB steps, then held: the step that crosses the limit is
// acted on as it happens, not at the next sample a second later.
TEST_P(LargeGrowth, BreachIsActedOnAtOnce) {
  const GrowthCase& c = GetParam();
  std::vector<std::string> args = {"-m", "64", "-poll", "1000", kFixture};
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  args.insert(args.end(), {"sleep", "5000", "out", "done"});
  const RunResult r = RunZorvik(args);
  EXPECT_EQ(r.out, "");
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "ME");
  EXPECT_GT(report.memory_mb, kLimitMb);
  // A step and its page of rounding at most past the limit.
  EXPECT_LE(report.memory_mb, kLimitMb + kStepMb + 0.01);
  EXPECT_LT(report.real_s, 0.5) << "stopped at a sample, not at the crossing";
}

INSTANTIATE_TEST_SUITE_P(
    MemoryRoutes, LargeGrowth,
    testing::Values(GrowthCase{"Malloc", {"heap", "200000000", "8000000"}},
                    GrowthCase{"MprotectOfAReservation", {"grow", "mprotect", "200000000", "8000000"}},
                    GrowthCase{"Mremap", {"grow", "mremap", "200000000", "8000000"}}),
    CaseName());

// brk is let through (a stopped one could fail with EINTR): a heap grown
// past the limit by brk is acted on at the next sample, whose figure shows
// it, as at the one after a second here.
TEST(BreakGrowth, BreachIsActedOnAtTheNextSample) {
  const RunResult r = RunZorvik({"-m", "64", "-poll", "1000", kFixture, "grow", "brk",
                                 "200000000", "8000000", "sleep", "5000", "out", "done"});
  EXPECT_EQ(r.out, "");
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "ME");
  EXPECT_GT(report.memory_mb, 200);
  EXPECT_LE(report.memory_mb, 200 + kStepMb);
}

}  // namespace
}  // namespace zorvik_test
