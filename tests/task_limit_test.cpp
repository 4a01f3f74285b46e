// -p n, end to end: at most n tasks (processes and threads) in the child's
// tree, counted as the kernel's pids controller counts them. A task past
// the limit fails to start with EAGAIN, as the programs themselves see it,
// and the run goes on with no verdict.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_table.h"
#include "json_reader.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct LimitedRun {
  RunResult run;
  Json json;
};

LimitedRun RunWithResult(std::vector<std::string> args) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  args.insert(args.begin(), {"-json", path});
  LimitedRun result;
  result.run = RunZorvik(args);
  result.json = ParseJson(ReadFile(path));
  return result;
}

struct TaskCase {
  const char* name;
  const char* limit;
  std::vector<std::string> steps;  // the fixture's
  const char* written;             // the line the fixture writes
  int64_t peak;
  int64_t refused;  // -1: any
  int64_t processes;
  int64_t leftovers;
};

void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.name; }

class TaskLimit : public testing::TestWithParam<TaskCase> {};

// The tasks each program could start, as it saw them, and the figures of
// the run: never past the limit, and nothing left running.
TEST_P(TaskLimit, HoldsTheTreeAtTheLimit) {
  const TaskCase& c = GetParam();
  OrphanCatcher catcher;
  std::vector<std::string> args = {"-p", c.limit, "--", kFixture};
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  const LimitedRun limited = RunWithResult(args);
  ASSERT_EQ(limited.run.exit_code, 0) << limited.run.err;
  EXPECT_EQ(limited.run.out, std::string(c.written) + "\n");
  EXPECT_EQ(LastReport(limited.run.err).verdict, "OK");
  const Json& json = limited.json;
  EXPECT_EQ(json["exit_code"].number, 0);
  EXPECT_TRUE(json["stopped_by"].IsNull());
  EXPECT_EQ(json["tasks_peak"].number, c.peak);
  if (c.refused >= 0) {
    EXPECT_EQ(json["tasks_refused"].number, c.refused);
  }
  EXPECT_EQ(json["processes"].number, c.processes);
  EXPECT_EQ(json["leftovers_killed"].number, c.leftovers);
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

const TaskCase kTaskCases[] = {
    // Every process forks until it has been refused 50 times, then waits
    // for ever; the child then ends, and zorvik ends the rest.
    {"ForkBombIsHeldAtTheLimit", "20", {"forkbomb", "50", "200"}, "held", 20, 20 * 50, 20, 19},
    // The main thread and three more; pthread_create() fails for the rest.
    {"ThreadsPastTheLimitFailWithEagain", "4", {"threadsupto", "8"}, "threads 3 refused 5", 4, 5,
     1, 0},
    // Each child is reaped before the next is started: never more than two.
    {"ReapedProcessesFreeTheirPlace", "3", {"forkwait", "200"}, "forked 200", 2, 0, 201, 0},
    // Eight threads start a task each at once, nine tasks already there:
    // three fit, however the calls interleave, and no fourth.
    {"ForksAtOnceFromThreadsFitExactly", "12", {"race", "fork", "8"}, "started 3", 12, -1, 4, 0},
    {"ThreadsAtOnceFitExactly", "12", {"race", "thread", "8"}, "started 3", 12, -1, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, TaskLimit, testing::ValuesIn(kTaskCases), CaseName());

// Every route to a new task meets the limit: the C library's fork(), the
// fork and clone calls themselves, a thread's clone3, posix_spawn()'s
// clone with CLONE_VFORK, and i386's calls where the kernel has them. With
// the child alone at a limit of one, each fails with EAGAIN; under -tree
// alone, each starts its task.
TEST(TaskLimit, EveryRouteToANewTaskIsHeld) {
  const struct {
    std::vector<std::string> options;
    const char* error;
  } cases[] = {{{"-p", "1"}, "11"}, {{"-tree"}, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--", kFixture, "startroutes"});
    const LimitedRun limited = RunWithResult(args);
    ASSERT_EQ(limited.run.exit_code, 0) << limited.run.err;
    const std::vector<std::string> lines = Lines(limited.run.out);
    ASSERT_EQ(lines.size(), 7u) << limited.run.out;
    int64_t tried = 0;
    for (const std::string& line : lines) {
      const std::string result = line.substr(line.find(' ') + 1);
      if (result == "unavailable") continue;
      EXPECT_EQ(result, c.error) << line;
      ++tried;
    }
    EXPECT_GE(tried, 4);
    if (c.options[0] == "-p") {
      EXPECT_EQ(limited.json["tasks_peak"].number, 1);
      EXPECT_EQ(limited.json["tasks_refused"].number, tried);
    }
  }
}

// Without a limit, nothing is refused and no task figure is given; -p of 0
// or less is no limit, but watches the whole tree as -tree does.
TEST(TaskLimit, WithoutALimitNothingIsRefused) {
  const struct {
    std::vector<std::string> options;
    int64_t processes;
  } cases[] = {{{}, 1}, {{"-tree"}, 2}, {{"-p", "0"}, 2}, {{"-p", "-3"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--", "sh", "-c", std::string(kFixture) + " threadsupto 8; true"});
    const LimitedRun limited = RunWithResult(args);
    ASSERT_EQ(limited.run.exit_code, 0) << limited.run.err;
    EXPECT_EQ(limited.run.out, "threads 8 refused 0\n");
    EXPECT_TRUE(limited.json["tasks_peak"].IsNull());
    EXPECT_TRUE(limited.json["tasks_refused"].IsNull());
    EXPECT_EQ(limited.json["processes"].number, c.processes);
  }
}

// -v names the limit with the others.
TEST(TaskLimit, VerboseNamesTheLimit) {
  const RunResult r = RunZorvik({"-v", "-m", "10", "-p", "5", "--", kFixture, "exit", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.err).at(1), "Priority: 0, memory limit: 10M, task limit: 5");
}

// Where no call that starts a task can be stopped, the limit cannot hold:
// the run fails at that step, with the system's reason as its exit code,
// and the child never runs. Inside another run the kernel gives the child
// no listener of its own (EBUSY); without seccomp, none at all.
TEST(TaskLimit, FailsWhereItCannotBeEnforced) {
  const std::string fixture = std::string(kBinDir) + "/" + kFixture;
  const struct {
    const char* what;
    std::vector<std::string> wrapper;
    int error;
    int exit_code;  // the wrapper's
  } cases[] = {
      {"inside another run", {kZorvik, "-tree", "--"}, EBUSY, 0},
      {"without seccomp", {fixture, "noseccomp", "exec"}, ENOSYS, ENOSYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.Path("result.json");
    RunOptions options;
    options.wrapper = c.wrapper;
    const RunResult r =
        RunZorvik({"-p", "5", "-json", path, "--", kFixture, "out", "started"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    const std::string message =
        std::string("Error in LimitTasks: ") + strerror(c.error);
    EXPECT_EQ(Lines(r.err).at(0), message) << r.err;
    const Json json = ParseJson(ReadFile(path));
    EXPECT_EQ(json["error"].string, message);
    EXPECT_TRUE(json["tasks_peak"].IsNull());
  }
}

}  // namespace
}  // namespace zorvik_test
