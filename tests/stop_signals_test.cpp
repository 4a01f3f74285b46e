// Signals sent to the runner: each that would end it by its default action
// ends the run as a breach does, with the child terminated and the report
// written, and the runner exits with the code a shell gives a death by that
// signal. Also the runner's death: its child never outlives it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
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

// Every signal whose default action would end the runner, but for the
// faults of its own code; of the real-time ones, not those the C library
// keeps below SIGRTMIN.
std::vector<int> StopSignals() {
  std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

// A set of signals that /proc/PID/status shows (SigCgt: those with a
// handler, SigIgn: those ignored), bit n - 1 for signal n.
uint64_t SignalSet(pid_t pid, const char* field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(field);
  if (at == std::string::npos) return 0;
  return strtoull(status.c_str() + at + strlen(field), nullptr, 16);
}

// Whether the runner has a handler in place for `sig`.
bool Catches(pid_t runner, int sig) {
  return SignalSet(runner, "SigCgt:") & (uint64_t{1} << (sig - 1));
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
  const std::vector<std::string> sleeper = {kFixture, "sleep", "20000"};
  std::vector<Case> cases;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 3,
                        SIGRTMAX}) {
    cases.push_back({sig, sleeper});
  }
  // A wait with no time-out, which only the child's end would end.
  cases.push_back({SIGTERM, {"-m", "100", "-poll", "-1", kFixture, "sleep", "20000"}});
  // The signal of the timer on the child's CPU clock, sent by another
  // process, with the timer armed and without it.
  cases.push_back({SIGRTMIN + 1, {"-t", "20000", kFixture, "sleep", "20000"}});
  cases.push_back({SIGRTMIN + 1, sleeper});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << ", " << c.args[0]);
    OrphanCatcher catcher;
    StartedRun run = StartZorvik(c.args);
    ASSERT_NE(RunningChildOf(run.pid, kFixture), 0) << "the runner's child never started";
    // Of those not sent here, every one is caught all the same, but for
    // the timer's, which the wait reads through a descriptor.
    for (const int sig : StopSignals()) {
      if (sig != SIGRTMIN + 1) {
        EXPECT_TRUE(Catches(run.pid, sig)) << "signal " << sig;
      }
    }
    ASSERT_EQ(kill(run.pid, c.sig), 0);
    const RunResult r = FinishZorvik(run, 15000);
    ExpectEndedBySignal(r, c.sig);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// The signal by which the runner interrupts its own thread that answers the
// child's calls: that thread's handler tells the runner's own from one sent
// from outside, which is a stop signal.
TEST(StopSignals, AnsweringThreadsSignalFromOutsideEndsTheRun) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-m", "100"}}) {
    SCOPED_TRACE(options.empty() ? "no limit" : "memory limit");
    std::vector<std::string> args = options;
    args.insert(args.end(), {kFixture, "sleep", "20000"});
    OrphanCatcher catcher;
    StartedRun run = StartZorvik(args);
    ASSERT_NE(RunningChildOf(run.pid, kFixture), 0) << "the runner's child never started";
    ASSERT_EQ(kill(run.pid, SIGRTMIN + 2), 0);
    const RunResult r = FinishZorvik(run, 15000);
    ExpectEndedBySignal(r, SIGRTMIN + 2);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// Sent while the runner waits to open its input (a FIFO with no writer
// yet), before the child exists: kept, and acted on at the first wait. The
// CPU timer's signal is read only there.
TEST(StopSignals, SignalBeforeTheChildIsCreatedIsKept) {
  for (const int sig : {SIGTERM, SIGUSR1, SIGRTMIN + 1}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string fifo = dir.Path("in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    OrphanCatcher catcher;
    StartedRun run = StartZorvik({"-in", fifo, kFixture, "sleep", "20000"});
    for (int waited_ms = 0; waited_ms < 10000 && !Catches(run.pid, SIGTERM); waited_ms += 5) {
      usleep(5000);
    }
    ASSERT_TRUE(Catches(run.pid, SIGTERM));
    ASSERT_EQ(kill(run.pid, sig), 0);
    const int writer = open(fifo.c_str(), O_WRONLY);  // lets the runner go on
    ASSERT_GE(writer, 0);
    const RunResult r = FinishZorvik(run, 15000);
    close(writer);
    ExpectEndedBySignal(r, sig);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// Signals keep coming while the runner stops the child and writes the
// report: none of them cuts the report short or kills the runner.
TEST(StopSignals, MoreSignalsWhileTheRunEndsLoseNothing) {
  StartedRun run = StartZorvik({kFixture, "sleep", "20000"});
  ASSERT_NE(RunningChildOf(run.pid, kFixture), 0);
  const int signals[] = {SIGTERM, SIGINT, SIGUSR1, SIGRTMIN + 1, SIGRTMIN + 3};
  for (int i = 0; i < 3000 && kill(run.pid, signals[i % 5]) == 0; ++i) {
  }
  const RunResult r = FinishZorvik(run, 15000);
  ASSERT_NE(r.exit_code, -1) << "the runner died of a signal";
  bool one_of_them = false;
  for (const int sig : signals) one_of_them = one_of_them || r.exit_code == 128 + sig;
  EXPECT_TRUE(one_of_them) << r.exit_code;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

// coreutils' timeout as a wall-clock limit: the report survives it. The
// limit leaves a slow start (a sanitized build on a loaded machine) ample
// room to hold its signals first; the child ran most of it.
TEST(StopSignals, TimeoutAroundTheRunnerKeepsTheReport) {
  RunOptions options;
  options.wrapper = {"timeout", "--preserve-status", "2"};
  const RunResult r = RunZorvik({kFixture, "sleep", "20000"}, options);
  ExpectEndedBySignal(r, SIGTERM);
  EXPECT_GE(LastReport(r.err).real_s, 1.0);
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

// What the runner was started with ignored, the child gets ignored: SIGCHLD
// too, which the runner itself must take back to reap its child. Without
// the wrapper none of them is ignored in the child.
TEST(StopSignals, SignalsFoundIgnoredAreIgnoredInTheChild) {
  const uint64_t hup = uint64_t{1} << (SIGHUP - 1);
  const uint64_t chld = uint64_t{1} << (SIGCHLD - 1);
  const uint64_t xfsz = uint64_t{1} << (SIGXFSZ - 1);
  struct Case {
    std::vector<std::string> wrapper;
    uint64_t ignored;
  };
  const Case cases[] = {
      {{"env", "--ignore-signal=HUP", "--ignore-signal=CHLD", "--ignore-signal=XFSZ"},
       hup | chld | xfsz},
      {{}, 0},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.wrapper = c.wrapper;
    const RunResult r = RunZorvik({"grep", "SigIgn", "/proc/self/status"}, options);
    EXPECT_EQ(LastReport(r.err).verdict, "OK");
    unsigned long long ignored = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "SigIgn: %llx", &ignored), 1) << r.out;
    EXPECT_EQ(ignored & (hup | chld | xfsz), c.ignored) << r.out;
  }
}

// The process the runner leaves behind to answer for the child's
// descendants runs none of the runner's handlers, and has every action as
// the runner found it: a signal to it acts as it would without the runner.
TEST(StopSignals, WhatTheRunnerLeavesBehindHasNoHandlerOfTheRunners) {
  OrphanCatcher catcher;
  const RunResult r = RunZorvik({kFixture, "grandchild", "3000"});
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
  int answerers = 0;
  for (const ProcessEntry& entry : ChildrenOf(getpid())) {
    if (entry.name != "zorvik" || entry.state == 'Z') continue;
    ++answerers;
    // Not the others: the C library and the sanitizers have handlers of
    // their own.
    uint64_t runners = uint64_t{1} << (SIGXFSZ - 1);
    for (const int sig : StopSignals()) runners |= uint64_t{1} << (sig - 1);
    // It puts them back just after it is forked, which may be after the
    // runner's end.
    auto clean = [&] {
      return (SignalSet(entry.pid, "SigCgt:") & runners) == 0 &&
             (SignalSet(entry.pid, "SigIgn:") & runners) == 0;
    };
    for (int waited_ms = 0; waited_ms < 5000 && !clean(); waited_ms += 5) usleep(5000);
    EXPECT_EQ(SignalSet(entry.pid, "SigCgt:") & runners, 0u);
    EXPECT_EQ(SignalSet(entry.pid, "SigIgn:") & runners, 0u);
  }
  EXPECT_EQ(answerers, 1);
}

// Whether `pid` still runs (a zombie has ended).
bool Runs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The runner killed outright, by SIGKILL, which it cannot catch: its child
// is killed with it (by the signal it gets at its parent's death), and does
// not spin on with no limit. `steps` go before the spinning.
void ExpectChildKilledWithTheRunner(const std::vector<std::string>& steps,
                                    const std::string& said) {
  OrphanCatcher catcher;
  std::vector<std::string> args = {kFixture};
  args.insert(args.end(), steps.begin(), steps.end());
  args.insert(args.end(), {"out", "spinning", "burn", "20000"});
  StartedRun run = StartZorvik(args);
  const pid_t child = RunningChildOf(run.pid, kFixture);
  ASSERT_NE(child, 0) << "the runner's child never started";
  const std::string out_path = run.captures->Path("stdout");
  for (int waited_ms = 0; waited_ms < 10000 && ReadFile(out_path) != said + "spinning\n";
       waited_ms += 5) {
    usleep(5000);
  }
  ASSERT_EQ(ReadFile(out_path), said + "spinning\n");
  ASSERT_EQ(kill(run.pid, SIGKILL), 0);
  FinishZorvik(run, 15000);
  for (int waited_ms = 0; waited_ms < 5000 && Runs(child); waited_ms += 5) usleep(5000);
  EXPECT_FALSE(Runs(child)) << "the child outlived the runner";
}

TEST(StopSignals, ChildIsKilledWithTheRunner) { ExpectChildKilledWithTheRunner({}, ""); }

// The child clears the signal it gets at its parent's death: its call
// succeeds, and is not done.
TEST(StopSignals, ChildThatClearsItsDeathSignalIsKilledWithTheRunner) {
  ExpectChildKilledWithTheRunner({"nodeathsignal"}, "nodeathsignal 0 0\n");
}

}  // namespace
}  // namespace zorvik_test
