// SIGINT, SIGTERM and SIGHUP sent to the runner: each ends the run as a
// breach does, with the child terminated and the report written, and the
// runner exits with the code a shell gives a death by that signal.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// Whether the runner has a handler in place for `sig` (/proc's SigCgt).
bool Catches(pid_t runner, int sig) {
  const std::string status = ReadFile("/proc/" + std::to_string(runner) + "/status");
  const size_t at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const uint64_t caught = strtoull(status.c_str() + at + 7, nullptr, 16);
  return caught & (uint64_t{1} << (sig - 1));
}

// The run ended by a stop signal: its exit code, one report line, nothing
// left running.
void ExpectEndedBySignal(const RunResult& r, int sig) {
  EXPECT_EQ(r.exit_code, 128 + sig);
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "OK");
  EXPECT_LT(report.real_s, 20.0);  // not the child's own end
}

TEST(StopSignals, EachEndsTheRunWithItsReport) {
  struct Case {
    int sig;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {SIGINT, {kFixture, "sleep", "20000"}},
      {SIGTERM, {kFixture, "sleep", "20000"}},
      {SIGHUP, {kFixture, "sleep", "20000"}},
      // A wait with no time-out, which only the child's end would end.
      {SIGTERM, {"-m", "100", "-poll", "-1", kFixture, "sleep", "20000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << ", " << c.args[0]);
    OrphanCatcher catcher;
    StartedRun run = StartZorvik(c.args);
    ASSERT_NE(RunningChildOf(run.pid, kFixture), 0) << "the runner's child never started";
    ASSERT_EQ(kill(run.pid, c.sig), 0);
    const RunResult r = FinishZorvik(run, 15000);
    ExpectEndedBySignal(r, c.sig);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// Sent while the runner waits to open its input (a FIFO with no writer
// yet), before the child exists: kept, and acted on at the first wait.
TEST(StopSignals, SignalBeforeTheChildIsCreatedIsKept) {
  TempDir dir;
  const std::string fifo = dir.Path("in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  OrphanCatcher catcher;
  StartedRun run = StartZorvik({"-in", fifo, kFixture, "sleep", "20000"});
  for (int waited_ms = 0; waited_ms < 10000 && !Catches(run.pid, SIGTERM); waited_ms += 5) {
    usleep(5000);
  }
  ASSERT_TRUE(Catches(run.pid, SIGTERM));
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  const int writer = open(fifo.c_str(), O_WRONLY);  // lets the runner go on
  ASSERT_GE(writer, 0);
  const RunResult r = FinishZorvik(run, 15000);
  close(writer);
  ExpectEndedBySignal(r, SIGTERM);
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

// Signals keep coming while the runner stops the child and writes the
// report: none of them cuts the report short or kills the runner.
TEST(StopSignals, MoreSignalsWhileTheRunEndsLoseNothing) {
  StartedRun run = StartZorvik({kFixture, "sleep", "20000"});
  ASSERT_NE(RunningChildOf(run.pid, kFixture), 0);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3000 && kill(run.pid, signals[i % 3]) == 0; ++i) {
  }
  const RunResult r = FinishZorvik(run, 15000);
  ASSERT_NE(r.exit_code, -1) << "the runner died of a signal";
  EXPECT_TRUE(r.exit_code == 128 + SIGTERM || r.exit_code == 128 + SIGINT ||
              r.exit_code == 128 + SIGHUP)
      << r.exit_code;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

// coreutils' timeout as a wall-clock limit: the report survives it.
TEST(StopSignals, TimeoutAroundTheRunnerKeepsTheReport) {
  RunOptions options;
  options.wrapper = {"timeout", "--preserve-status", "0.5"};
  const RunResult r = RunZorvik({kFixture, "sleep", "20000"}, options);
  ExpectEndedBySignal(r, SIGTERM);
  EXPECT_GE(LastReport(r.err).real_s, 0.4);
}

// A signal the runner was started with ignored (as nohup ignores SIGHUP)
// stays ignored, by the runner and by its child.
TEST(StopSignals, IgnoredSignalStaysIgnored) {
  RunOptions options;
  options.wrapper = {"env", "--ignore-signal=HUP"};
  StartedRun run = StartZorvik({kFixture, "sleep", "500", "out", "done"}, options);
  const pid_t child = RunningChildOf(run.pid, kFixture);
  ASSERT_NE(child, 0);
  EXPECT_EQ(kill(run.pid, SIGHUP), 0);
  EXPECT_EQ(kill(child, SIGHUP), 0);
  const RunResult r = FinishZorvik(run, 15000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

}  // namespace
}  // namespace zorvik_test
