// Children that could hide their memory or their end from the runner, or
// keep it from acting: one whose main thread ends first, one that makes
// the runner its tracer, one at a real-time priority.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct ChildCase {
  const char* name;
  std::vector<std::string> args;
  const char* verdict;
  std::string out;
  double min_memory_mb;
  double min_real_s;
};

void PrintTo(const ChildCase& c, std::ostream* os) { *os << c.name; }

class UnusualChild : public testing::TestWithParam<ChildCase> {};

TEST_P(UnusualChild, GetsItsVerdictAndFigures) {
  const ChildCase& c = GetParam();
  OrphanCatcher catcher;
  // A stop taken for the end, or a stopped child waited for, must not
  // hang the suite.
  StartedRun run = StartZorvik(c.args);
  const RunResult r = FinishZorvik(run, 30000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, c.out);
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, c.verdict);
  EXPECT_GE(report.memory_mb, c.min_memory_mb);
  EXPECT_GE(report.real_s, c.min_real_s);
  // Nothing left running unwatched.
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

// Once the main thread has ended, its /proc entry reads zeros while the
// other threads go on with the same memory.
INSTANTIATE_TEST_SUITE_P(
    MainThreadEndsFirst, UnusualChild,
    testing::Values(
        // Read before the unmapping, through the calling thread.
        ChildCase{"SpikeIsCounted",
                  {kFixture, "threadexit", "sleep", "50", "spike", "300000000", "out", "done"},
                  "OK", "done\n",
                  300, 0},
        // Read by the samples, through any live thread. (Each allocates once
        // the main thread is surely gone.)
        ChildCase{"MemoryLimitHolds",
                  {"-m", "100", kFixture, "threadexit", "sleep", "50", "alloc", "300000000",
                   "sleep", "3000", "out", "done"},
                  "ME", "", 300, 0},
        ChildCase{"TimeLimitHolds",
                  {"-t", "100", kFixture, "threadexit", "burn", "3000", "out", "done"}, "TLE",
                  "", 0, 0.1}),
    CaseName());

// A tracee stops at every signal and after each exec; the runner lets it go
// on as if untraced.
INSTANTIATE_TEST_SUITE_P(
    TracedChild, UnusualChild,
    testing::Values(
        ChildCase{"RunsToItsEndPastAnExec",
                  {kFixture, "traceme", "exec", kFixture, "sleep", "200", "out", "done"}, "OK",
                  "done\n", 0, 0.2},
        // The only sample is at the end: the stop must be seen by the wait.
        ChildCase{"RunsToItsEndUnderPollMinusOne",
                  {"-m", "0", "-poll", "-1", kFixture, "traceme", "exec", kFixture, "sleep",
                   "200", "out", "done"},
                  "OK", "done\n", 0, 0.2},
        // Its own SIGSEGV is passed on and ends it, as it would untraced.
        ChildCase{"DiesOfTheSignalItStoppedFor",
                  {kFixture, "traceme", "out", "before", "crash", "out", "after"}, "OK",
                  "before\n", 0, 0},
        ChildCase{"IsHeldToTheTimeLimit",
                  {"-t", "100", kFixture, "traceme", "exec", kFixture, "burn", "3000", "out",
                   "done"},
                  "TLE", "", 0, 0.1}),
    CaseName());

bool RealTimeAllowed() {
  return RunZorvik({"-pr", "6", kFixture, "nice"}).out == "nice 0 policy 1\n";
}

// Spinning at real-time priority on every CPU, the child would keep an
// ordinary runner off the CPUs for most of each second, and run on for
// seconds of CPU time past its limit.
TEST(RealTimeChild, IsStoppedBeforeItRunsFarPastItsLimit) {
  if (!RealTimeAllowed()) GTEST_SKIP() << "real-time priority is not allowed here";
  const RunResult r = RunZorvik({"-pr", "6", "-t", "100", kFixture, "spinall", "20000", "out",
                                 "done"});
  EXPECT_EQ(r.out, "");
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "TLE");
  EXPECT_LT(report.user_s, 1.0) << r.err;
}

// The runner runs above a real-time child only while the child runs: the
// process it leaves behind to answer for the grandchild does not keep that.
TEST(RealTimeChild, WhatTheRunnerLeavesBehindRunsAtAnOrdinaryPriority) {
  if (!RealTimeAllowed()) GTEST_SKIP() << "real-time priority is not allowed here";
  OrphanCatcher catcher;
  const RunResult r = RunZorvik({"-pr", "6", kFixture, "grandchild", "3000"});
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
  int answerers = 0;
  for (const ProcessEntry& entry : ChildrenOf(getpid())) {
    if (entry.name != "zorvik" || entry.state == 'Z') continue;
    ++answerers;
    EXPECT_EQ(sched_getscheduler(entry.pid), SCHED_OTHER);
  }
  EXPECT_EQ(answerers, 1);
}

}  // namespace
}  // namespace zorvik_test
