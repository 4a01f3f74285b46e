// Exact figures: peak memory read at the child's exit and before every call
// that lowers it, CPU times as the kernel keeps them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <cmath>
#include <string>
#include <vector>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

constexpr long kBlock = 200000000;  // bytes, never touched: cheap to request
constexpr double kBlockMb = kBlock / 1e6;

// The fixture's own memory, with nothing requested.
double BaselineMb() {
  return LastReport(RunZorvik({kFixture}).err).memory_mb;
}

TEST(MemoryWatch, WorkloadReportsTheMemoryItEndsWithOnEveryRun) {
  for (int run = 0; run < 5; ++run) {
    const RunResult r = RunZorvik({kWorkload});
    EXPECT_GE(LastReport(r.err).memory_mb, 34.0) << "run " << run;
  }
}

TEST(MemoryWatch, PeakCountsWhatTheChildRequestedAndNoMore) {
  const double baseline = BaselineMb();
  ASSERT_GT(baseline, 0);
  const std::string block = std::to_string(kBlock);
  struct Case {
    const char* what;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"held at exit", {"alloc", block}},
      {"freed before exit", {"alloc", block, "free"}},
      {"heap trimmed before exit", {"heap", block, "65536", "free"}},
      {"mapped and unmapped at once", {"spike", block}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kFixture};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    const Report report = LastReport(RunZorvik(args).err);
    EXPECT_GE(report.memory_mb, kBlockMb) << c.what;
    // Allocator bookkeeping and a page of rounding per block at most.
    EXPECT_LE(report.memory_mb, kBlockMb + baseline + 2) << c.what;
  }
}

TEST(MemoryWatch, ShortSpikeOverTheLimitIsCaught) {
  const RunResult r = RunZorvik({"-m", "512", kFixture, "spike", "1000000000"});
  EXPECT_EQ(r.exit_code, 0);
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "ME");
  EXPECT_GE(report.memory_mb, 1000.0);
}

// The child's own getrusage() just before it exits is the kernel's figure;
// its exit itself adds no measurable user time.
TEST(MemoryWatch, UserTimeIsTheKernelsFigureForTheChild) {
  const RunResult r = RunZorvik({kFixture, "burn", "300", "rusage"});
  long user_us = -1, system_us = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "user_us %ld system_us %ld", &user_us, &system_us), 2) << r.out;
  const double kernel_ms = user_us / 1e3;
  const double reported_ms = LastReport(r.err).user_s * 1000.0;
  EXPECT_LE(std::fabs(reported_ms - kernel_ms), 1.0 + 0.01 * kernel_ms)
      << "reported " << reported_ms << " ms, the kernel's " << kernel_ms << " ms";
}

// Where seccomp is refused (here by a filter on the child, inherited by the
// inner runner and its child), the inner runner samples without a word.
TEST(MemoryWatch, WithoutSeccompTheFigureIsSampledQuietly) {
  const std::string block = std::to_string(kBlock);
  const RunResult r = RunZorvik({kFixture, "noseccomp", "exec", kZorvik, kFixture, "alloc",
                                 block, "sleep", "300", "out", "done"});
  EXPECT_EQ(r.out, "done\n");
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  const Report inner = LastReport(lines[0]);
  EXPECT_EQ(inner.verdict, "OK");
  EXPECT_GE(inner.memory_mb, kBlockMb);
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

}  // namespace
}  // namespace zorvik_test
