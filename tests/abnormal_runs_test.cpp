// Runs where the child, or whoever started the runner, misbehaves: each must
// still end with exit code 0 and a normal report line, and leave nothing
// running that the runner should have ended.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// The report is the runner's only line: the child wrote nothing to stderr.
Report OnlyReport(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  return LastReport(r.err);
}

TEST(AbnormalRuns, ChildThatCrashesIsReportedNormally) {
  OrphanCatcher catcher;
  TempDir dir;  // where a core file would go
  RunOptions options;
  options.directory = dir.path();
  const RunResult r = RunZorvik({kFixture, "out", "before", "crash"}, options);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(OnlyReport(r).verdict, "OK");
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

TEST(AbnormalRuns, ChildKilledFromOutsideIsReportedNormally) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    OrphanCatcher catcher;
    StartedRun run = StartZorvik({kFixture, "sleep", "20000"});
    const pid_t child = RunningChildOf(run.pid, kFixture);
    ASSERT_NE(child, 0) << "the runner's child never started";
    ASSERT_EQ(kill(child, signal), 0);
    const RunResult r = FinishZorvik(run, 15000);
    const Report report = OnlyReport(r);
    EXPECT_EQ(report.verdict, "OK");
    EXPECT_LT(report.real_s, 20.0);  // ended by the signal, not by its sleep
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

TEST(AbnormalRuns, ChildThatClosesItsStandardStreams) {
  TempDir dir;
  WriteFile(dir.Path("in.txt"), "input\n");
  const std::vector<std::vector<std::string>> redirections = {
      {}, {"-in", "in.txt", "-out", "out.txt", "-err", "err.txt"}};
  for (const std::vector<std::string>& redirection : redirections) {
    SCOPED_TRACE(redirection.size());
    std::vector<std::string> args = redirection;
    for (const char* word : {kFixture, "closestd", "sleep", "150"}) args.push_back(word);
    RunOptions options;
    options.directory = dir.path();
    const RunResult r = RunZorvik(args, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(OnlyReport(r).verdict, "OK");
  }
  EXPECT_EQ(ReadFile(dir.Path("out.txt")), "");
  EXPECT_EQ(ReadFile(dir.Path("err.txt")), "");
}

// Only the child itself is waited for: the runner reports as soon as it has
// ended, and the process it started goes on running.
TEST(AbnormalRuns, GrandchildIsNeitherWaitedForNorKilled) {
  OrphanCatcher catcher;
  const RunResult r = RunZorvik({kFixture, "grandchild", "5000"});
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  const pid_t grandchild = atoi(out[0].c_str());
  const Report report = OnlyReport(r);
  EXPECT_EQ(report.verdict, "OK");
  EXPECT_LT(report.real_s, 5.0);

  // Besides the grandchild, at most one process of the runner's own stays:
  // the one that answers the grandchild's watched memory calls, and that
  // must go by itself once nothing is left to answer.
  std::vector<pid_t> running = catcher.StillRunning();
  ASSERT_NE(std::find(running.begin(), running.end(), grandchild), running.end());
  EXPECT_LE(running.size(), 2u);
  ASSERT_EQ(kill(grandchild, SIGKILL), 0);
  for (int waited_ms = 0; waited_ms < 10000 && !running.empty(); waited_ms += 10) {
    usleep(10000);
    running = catcher.StillRunning();
  }
  EXPECT_EQ(running, std::vector<pid_t>());
}

TEST(AbnormalRuns, ChildIgnoringEverySignalIsStillStoppedAtItsLimit) {
  struct Case {
    std::vector<std::string> args;
    const char* verdict;
  };
  const Case cases[] = {
      {{"-t", "200", kFixture, "ignoresig", "burn", "20000"}, "TLE"},
      {{"-m", "20", kFixture, "ignoresig", "touch", "40000000", "sleep", "20000"}, "ME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    OrphanCatcher catcher;
    const RunResult r = RunZorvik(c.args);
    const Report report = OnlyReport(r);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_LT(report.real_s, 20.0);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// A caller that ignores SIGCHLD (some daemons and scripts do) passes that on
// to the runner; the kernel would then reap the child the moment it ends,
// taking its final figures with it.
TEST(AbnormalRuns, RunnerStartedWithChildSignalIgnored) {
  RunOptions options;
  options.wrapper = {"env", "--ignore-signal=CHLD"};
  const RunResult ok = RunZorvik({kFixture, "burn", "50"}, options);
  const Report report = OnlyReport(ok);
  EXPECT_EQ(report.verdict, "OK");
  EXPECT_GE(report.user_s, 0.05);

  const RunResult stopped = RunZorvik({"-t", "50", kFixture, "burn", "20000"}, options);
  EXPECT_EQ(OnlyReport(stopped).verdict, "TLE");
}

}  // namespace
}  // namespace zorvik_test
