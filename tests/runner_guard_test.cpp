// The child cannot reach the runner through a call that names a process:
// each is refused with EPERM when aimed at the runner, by its pid or a
// thread's, and does what it does natively when aimed at a process of the
// child's own; the run then ends as it would have, with its report. Also
// the runner's memory, closed to the child once its program runs, and a
// sandbox's PID namespace, where the runner's number is another process.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_table.h"
#include "json_reader.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct ReachCase {
  std::string name;
  std::string call;  // as the fixture's reach step names it
  bool at_own = true;      // also aimed at a process of its own
  bool at_thread = false;  // also aimed at a thread of the runner's
  // Spins after the calls, to be stopped at its limits; else exits.
  bool spins = false;
};

class RunnerGuard : public testing::TestWithParam<ReachCase> {};

// In every run the filter is in: the whole tree, the child alone, a memory
// limit only looked at in the end.
TEST_P(RunnerGuard, RefusedAtTheRunnerDoneAtItsOwn) {
  const ReachCase& c = GetParam();
  const std::vector<std::vector<std::string>> runs = {
      {"-tree", "-t", "500", "-w", "15000"},
      {"-t", "500", "-w", "15000"},
      // Nothing is stopped before the child's end.
      {"-m", "100", "-poll", "-1", "-t", "500", "-w", "15000"},
  };
  for (const std::vector<std::string>& options : runs) {
    SCOPED_TRACE(options[0]);
    TempDir dir;
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-json", dir.Path("r.json"), kFixture, "reach", c.call, "parent"});
    std::string expected = "reach " + c.call + " parent -1 1\n";
    if (c.at_thread) {
      args.insert(args.end(), {"reach", c.call, "parentthread"});
      expected += "reach " + c.call + " parentthread -1 1\n";
    }
    if (c.at_own) {
      args.insert(args.end(), {"reach", c.call, "own"});
      expected += "reach " + c.call + " own 0 0\n";
    }
    if (c.spins) {
      args.insert(args.end(), {"burn", "2000"});
    } else {
      args.insert(args.end(), {"exit", "0"});
    }
    // A runner stopped by its child would never end: the wait is bounded.
    StartedRun run = StartZorvik(args);
    const RunResult r = FinishZorvik(run, 30000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    const Json result = ParseJson(ReadFile(dir.Path("r.json")));
    EXPECT_EQ(result["verdict"].string, c.spins ? "TLE" : "OK");
    // Past its time limit, stopped there (but under -poll -1), never by a
    // signal.
    if (c.spins) {
      if (!result["stopped_by"].IsNull()) {
        EXPECT_EQ(result["stopped_by"].Strings(), std::vector<std::string>{"time"});
      }
    } else {
      EXPECT_TRUE(result["stopped_by"].IsNull());
    }
    EXPECT_TRUE(result["runner_signal"].IsNull());
  }
}

ReachCase Refused(const std::string& name, const std::string& call) {
  ReachCase c;
  c.name = name;
  c.call = call;
  return c;
}

std::vector<ReachCase> ReachCases() {
  // Signals that would stop the runner: the child goes on spinning, and is
  // stopped at its limit.
  ReachCase stop = Refused("Stop", "SIGSTOP");
  stop.at_thread = true;
  stop.spins = true;
  // Signals that would end it, with no report or with an operator's.
  ReachCase terminate = Refused("Terminate", "SIGTERM");
  terminate.at_thread = true;
  // Its limits, priority, CPUs, memory.
  ReachCase limit = Refused("Limit", "prlimit");
  limit.at_thread = true;
  ReachCase affinity = Refused("Affinity", "affinity");
  affinity.at_thread = true;
  // Without naming it: through its /proc folder, which the child opens by
  // path, and every process at once.
  ReachCase procfd = Refused("ProcFolder", "procfd");
  procfd.at_thread = true;
  ReachCase everyone = Refused("Everyone", "everyone");
  everyone.at_own = false;
  // Back into its group, once left, where kill(0) would reach it again.
  ReachCase rejoin = Refused("Rejoin", "rejoin");
  rejoin.at_own = false;
  return {stop,
          Refused("TerminalStop", "SIGTSTP"),
          Refused("TerminalInput", "SIGTTIN"),
          Refused("TerminalOutput", "SIGTTOU"),
          Refused("Fault", "SIGSEGV"),
          Refused("Abort", "SIGABRT"),
          Refused("Trap", "SIGTRAP"),
          terminate,
          Refused("ThreadGroupKill", "tgkill"),
          limit,
          Refused("Priority", "setpriority"),
          affinity,
          Refused("Trace", "ptrace"),
          Refused("ReadMemory", "vmread"),
          Refused("Pidfd", "pidfd"),
          procfd,
          // Its process group, which the child starts in.
          Refused("Group", "group"),
          everyone,
          rejoin};
}

INSTANTIATE_TEST_SUITE_P(Calls, RunnerGuard, testing::ValuesIn(ReachCases()), CaseName());

// Once the child's program runs, the runner's memory is closed to it: a
// process of the same user cannot open /proc/PID/mem of a process that is
// not dumpable. Root can, and is outside this: run as nobody.
TEST(RunnerGuard, RunnerMemoryClosedToTheChild) {
  RunOptions options;
  if (geteuid() == 0) {
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const RunResult r =
      RunZorvik({kFixture, "reach", "memfile", "parent", "reach", "memfile", "own"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "reach memfile parent -1 13\nreach memfile own 0 0\n");
}

// In a PID namespace of the child's (a sandbox's), the runner's number is
// a process of the sandbox: signalling it works as without the runner.
TEST(RunnerGuard, RunnersNumberInASandboxIsAnotherProcess) {
  for (const bool tree : {false, true}) {
    std::vector<std::string> args = {kFixture, "nsreach"};
    if (tree) args.insert(args.begin(), "-tree");
    const RunResult r = RunZorvik(args);
    if (r.out.rfind("nsreach unavailable", 0) == 0) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "nsreach 0 0 15\n") << (tree ? "-tree" : "alone");
  }
}

}  // namespace
}  // namespace zorvik_test
