// The memory watch against a child that goes for the watch itself rather
// than for a call it might not stop: a race between two threads around a
// reading, and the runner's own start of the program. Each child proves
// the peak it held (tests/fixtures/hostile.h).
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// 950 MiB unmapped by one thread while another maps 119 MiB chunks: each
// chunk below a sixteenth of a 2000 MB limit, and all of them together far
// above it.
const char* const kRegion = "996147200";
const char* const kChunk = "124780544";

// The race is won or lost by microseconds: a watch that reads the figure
// before the munmap, then lets the chunks land before it, misses them in
// most runs, but not in all.
TEST(WatchRaces, GrowthInAnotherThreadIsNotOvertakenByAnUnmap) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    for (const std::vector<std::string>& limit :
         {std::vector<std::string>{}, std::vector<std::string>{"-m", "2000"}}) {
      std::vector<std::string> args = limit;
      args.insert(args.end(), {kFixture, "coexist", kRegion, kChunk});
      const RunResult r = RunZorvik(args);
      const Report report = LastReport(r.err);
      long proven = -1;
      if (sscanf(r.out.c_str(), "proven %ld", &proven) != 1) {
        // Stopped before it could tell: only a breach does that.
        EXPECT_EQ(report.verdict, "ME") << "no proof and no breach: " << r.out;
        continue;
      }
      // The report rounds to a thousandth of a megabyte, and the child's
      // own count of its thread's stack by use may differ by a page.
      EXPECT_GE(report.memory_mb, proven / 1e6 - 0.01) << "a peak the child held was missed";
      if (!limit.empty()) {
        EXPECT_EQ(report.verdict, proven > 2000000000 ? "ME" : "OK");
      }
    }
  }
}

// Nothing the child can learn lets a call of its own pass unread: the
// runner's start of the program, which once passed a known address to be
// let through, is answered by a thread of the runner's like any other call.
TEST(WatchRaces, NoCallPassesAsTheRunnersOwnLaunch) {
  const RunResult r = RunZorvik({"-m", "100", kFixture, "launchexit", "500000000"});
  if (r.out == "unavailable\n") GTEST_SKIP() << "the runner's heap cannot be mapped here";
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "ME");
  EXPECT_GE(report.memory_mb, 500.0);
}

}  // namespace
}  // namespace zorvik_test
