// Children that could hide their memory or their end from the runner, or
// keep it from acting: one whose main thread ends first, one that makes
// the runner its tracer, one at a real-time priority.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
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

// The runner runs above a real-time child only while the child runs, and
// likewise above an ordinary one near its time limit: the process it leaves
// behind to answer for the grandchild does not keep that.
TEST(RealTimeChild, WhatTheRunnerLeavesBehindRunsAtAnOrdinaryPriority) {
  if (!RealTimeAllowed()) GTEST_SKIP() << "real-time priority is not allowed here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-pr", "6", kFixture, "grandchild", "3000"},
        std::vector<std::string>{"-t", "50", kFixture, "grandchild", "3000", "burn", "1000"}}) {
    SCOPED_TRACE(args[0]);
    OrphanCatcher catcher;
    const RunResult r = RunZorvik(args);
    EXPECT_EQ(LastReport(r.err).verdict, args[0] == "-t" ? "TLE" : "OK");
    int answerers = 0;
    for (const ProcessEntry& entry : ChildrenOf(getpid())) {
      if (entry.name != "zorvik" || entry.state == 'Z') continue;
      ++answerers;
      EXPECT_EQ(sched_getscheduler(entry.pid), SCHED_OTHER);
    }
    EXPECT_EQ(answerers, 1);
  }
}

// Under a tree every thread of the runner runs at the lowest real-time
// priority while the tree runs, the threads that answer the tree's calls
// with the one that reads it: a tree that keeps every CPU busy would
// otherwise hold each of its own watched calls, and each of a runner's
// inside it, for a scheduler's round.
TEST(RealTimeChild, UnderATreeEveryThreadOfTheRunnerRunsAhead) {
  if (!RealTimeAllowed()) GTEST_SKIP() << "real-time priority is not allowed here";
  const RunResult r = RunZorvik({"-tree", kFixture, "parentpolicies"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream words(r.out);
  std::string word;
  words >> word;
  ASSERT_EQ(word, "policies") << r.out;
  int threads = 0;
  for (int policy; words >> policy; ++threads) EXPECT_EQ(policy, SCHED_FIFO) << r.out;
  EXPECT_GE(threads, 2) << r.out;
}

// A runner started at a real-time priority (under chrt) would hand it on to
// its child, which the runner could then never preempt on a CPU they share:
// the child gets the priority it was given, and real-time only below the
// runner's.
TEST(RealTimeChild, RunnersOwnRealTimePriorityIsNotHandedOn) {
  RunOptions options;
  options.wrapper = {"chrt", "--fifo", "5"};
  const RunResult probe = RunZorvik({"--version"}, options);
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "the runner cannot be started at a real-time priority here: " << probe.err;
  }
  struct Case {
    std::vector<std::string> options;
    const char* out;
  };
  const Case cases[] = {
      {{}, "nice 0 policy 0\n"},
      {{"-pr", "2"}, "nice 10 policy 0\n"},
      {{"-pr", "6"}, "nice 0 policy 1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {kFixture, "nice"});
    const RunResult r = RunZorvik(args, options);
    EXPECT_EQ(r.out, c.out) << (c.options.empty() ? "no -pr" : c.options[1]);
  }
}

// The run as judges make it, by an unprivileged user that RLIMIT_RTPRIO
// allows real-time priorities up to `most`, with the runner and its child
// pinned to one CPU, where a child above the runner keeps it off for good.
// Empty, with the reason in *why_not, where that cannot be arranged (raising
// the limit needs CAP_SYS_RESOURCE).
RunOptions PinnedUnprivilegedWithRealTime(int most, std::string* why_not) {
  cpu_set_t ours;
  if (sched_getaffinity(0, sizeof ours, &ours) != 0) {
    *why_not = "sched_getaffinity failed";
    return {};
  }
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &ours)) --cpu;
  RunOptions options;
  options.wrapper = {"prlimit", "--rtprio=" + std::to_string(most), "taskset", "-c",
                     std::to_string(cpu)};
  if (geteuid() == 0) {
    for (const char* word :
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}) {
      options.wrapper.push_back(word);
    }
  }
  // The runner can run above a real-time child only when real-time
  // priorities are allowed it at all.
  const RunResult probe = RunZorvik({"-pr", "6", kFixture, "nice"}, options);
  if (probe.exit_code != 0 || probe.out != "nice 0 policy 1\n") {
    *why_not = "an unprivileged runner cannot be given real-time priorities here: " + probe.err;
    return {};
  }
  return options;
}

// A child without privilege must not rise above the runner, whatever
// RLIMIT_RTPRIO allowed the runner: spinning at SCHED_FIFO 99 on the
// runner's CPU, it would keep the runner from acting on its limit for as
// long as the kernel lets real-time tasks run (0.95 s of every second), or
// for good where the runner itself runs at a lower real-time priority.
TEST(RealTimeChild, UnprivilegedChildCannotRiseAboveTheRunner) {
  struct Case {
    const char* what;
    int most;  // RLIMIT_RTPRIO of the runner
    std::vector<std::string> options;
    const char* out;  // the priority the child could take
  };
  const Case cases[] = {
      {"an ordinary child", 99, {}, "realtime 0\n"},
      // At SCHED_FIFO 1, below the runner's 2: it may not go higher.
      {"a real-time child", 99, {"-pr", "6"}, "realtime 1\n"},
      // The runner could not go above it: the child gets "high" instead.
      {"a real-time child the runner cannot run above", 1, {"-pr", "6"}, "realtime 0\n"},
  };
  std::string why_not;
  if (PinnedUnprivilegedWithRealTime(99, &why_not).wrapper.empty()) GTEST_SKIP() << why_not;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunOptions options = PinnedUnprivilegedWithRealTime(c.most, &why_not);
    ASSERT_FALSE(options.wrapper.empty()) << why_not;
    std::vector<std::string> args = c.options;
    for (const char* word : {"-t", "100", kFixture, "realtime", "burn", "20000", "out", "done"}) {
      args.push_back(word);
    }
    OrphanCatcher catcher;
    StartedRun run = StartZorvik(args, options);
    const RunResult r = FinishZorvik(run, 30000);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    const Report report = LastReport(r.err);
    EXPECT_EQ(report.verdict, "TLE");
    EXPECT_GE(report.user_s, 0.1);
    EXPECT_LT(report.user_s, 0.1 + 0.4) << r.err;
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

}  // namespace
}  // namespace zorvik_test
