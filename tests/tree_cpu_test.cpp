// -tree's user and system times against the kernel's own: workers started
// and ended in each way a tree's processes are, the fixture writing what
// its rusage of itself and of its reaped children holds, which is the
// whole tree's time as the kernel counts it.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct Times {
  long user_us = -1, system_us = -1;
};

// The fixture's line "cpu_us USER SYSTEM".
Times Written(const std::string& out) {
  Times times;
  for (const std::string& line : Lines(out)) {
    if (sscanf(line.c_str(), "cpu_us %ld %ld", &times.user_us, &times.system_us) == 2) break;
  }
  return times;
}

// 1% or 10 ms, whichever is more, and the millisecond the report cuts.
void ExpectNear(double reported_ms, long own_us, const char* what) {
  const double own_ms = own_us / 1000.0;
  const double tolerance = std::max(10.0, own_ms / 100) + 1;
  EXPECT_NEAR(reported_ms, own_ms, tolerance) << what;
}

// Each way a worker is started and ends: every one counts once, whoever
// reaps it and however it ends, seen by the runner or not.
TEST(TreeCpu, EveryProcessCountsOnceAsTheKernelCountsIt) {
  const struct {
    const char* start;
    const char* end;
    const char* count;
    const char* at_once;
    const char* ms;
  } cases[] = {
      {"fork", "exit", "4", "4", "150"},
      {"fork", "killed", "4", "4", "150"},
      {"sibling", "exit", "4", "4", "150"},
      {"sibling", "killed", "4", "4", "150"},
      // One at a time, each started and killed between two looks.
      {"sibling", "killed", "20", "1", "30"},
      {"fork", "killed", "20", "1", "30"},
      // Reaped by the runner, which adopts them.
      {"orphan", "exit", "4", "4", "150"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.start) + " " + c.end + " " + c.count + "/" + c.at_once;
    SCOPED_TRACE(what);
    TempDir dir;
    const std::string path = dir.Path("result.json");
    const RunResult run = RunZorvik({"-tree", "-json", path, "--", kFixture, "cpuworkers", c.start,
                                     c.end, c.count, c.at_once, c.ms});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Times own = Written(run.out);
    ASSERT_GT(own.user_us + own.system_us, 500000) << run.out;
    const Json json = ParseJson(ReadFile(path));
    ExpectNear(json["user_ms"].number, own.user_us, "user");
    ExpectNear(json["system_ms"].number, own.system_us, "system");
  }
}

// Workers started beside their starter, one at a time, each killed before
// the next starts: the limit is acted on, though no look may ever see one.
TEST(TreeCpu, TimeLimitHoldsWorkersStartedBesideTheirStarter) {
  OrphanCatcher catcher;
  TempDir dir;
  const std::string path = dir.Path("result.json");
  const RunResult run = RunZorvik({"-tree", "-t", "500", "-json", path, "--", kFixture,
                                   "cpuworkers", "sibling", "killed", "40", "1", "50"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(LastReport(run.err).verdict, "TLE");
  const Json json = ParseJson(ReadFile(path));
  EXPECT_EQ(json["stopped_by"].Strings(), std::vector<std::string>{"time"});
  EXPECT_GE(json["user_ms"].number, 500);
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

}  // namespace
}  // namespace zorvik_test
