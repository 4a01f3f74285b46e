// Many runners at once on a loaded machine: each must still give the right
// verdict and figures, and none may hang.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(Load, HundredRunnersAtOnce) {
  struct Kind {
    std::vector<std::string> args;
    const char* verdict;
  };
  // Every child allocates (2 MB written, 20 MB only requested) and most burn
  // CPU. The limits stand far from what each child does, so that however the
  // machine shares its cores out, the verdicts cannot change. The time limit
  // is kept well above what starting a child costs, as it is acted on the
  // moment it is crossed and the child must have allocated by then: under
  // load, start-up has reached 100 ms of CPU time, and while a child is
  // young the kernel's split of its CPU time between user and system is too
  // coarse to trust.
  auto child = [](const char* memory_mb, const char* time_ms, const char* step,
                  const char* number) -> std::vector<std::string> {
    return {"-m",    memory_mb, "-t",    time_ms,    kFixture,
            "touch", "2000000", "alloc", "20000000", step, number};
  };
  const Kind kinds[] = {
      {child("200", "5000", "burn", "30"), "OK"},
      {child("10", "5000", "sleep", "30000"), "ME"},
      {child("200", "300", "burn", "30000"), "TLE"},
  };
  const int kMix[] = {0, 0, 1, 2};  // half OK, a quarter each ME and TLE
  constexpr int kRunners = 100;
  std::vector<StartedRun> runs;
  for (int i = 0; i < kRunners; ++i) runs.push_back(StartZorvik(kinds[kMix[i % 4]].args));

  // One deadline for all: far beyond what the runs take, there only so that
  // a runner that hangs fails the test instead of hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int i = 0; i < kRunners; ++i) {
    SCOPED_TRACE("runner " + std::to_string(i));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const RunResult r = FinishZorvik(runs[i], std::max<int>(0, static_cast<int>(left.count())));
    EXPECT_EQ(r.exit_code, 0);
    const Report report = LastReport(r.err);
    const std::string verdict = kinds[kMix[i % 4]].verdict;
    EXPECT_EQ(report.verdict, verdict);
    EXPECT_GE(report.memory_mb, 22.0);
    EXPECT_LT(report.memory_mb, 40.0);
    if (verdict == "OK") {
      // The child burnt 30 ms of user time by its own count. The runner
      // splits the CPU time by the kernel's user and system ticks, which
      // /proc gives in whole 10 ms units: its figure may lie up to one such
      // unit lower.
      EXPECT_GE(report.user_s, 0.02);
      EXPECT_LT(report.user_s, 5.0);
    } else if (verdict == "TLE") {
      EXPECT_GT(report.user_s, 0.3);
      EXPECT_LT(report.real_s, 30.0);  // stopped, not run to its end
    } else {
      EXPECT_LT(report.real_s, 30.0);
    }
    EXPECT_LE(report.user_s, report.real_s * 1.01 + 0.01);  // one thread
  }
}

}  // namespace
}  // namespace zorvik_test
