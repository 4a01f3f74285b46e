// A child one of whose threads a tracer of its own holds, the tracer
// outliving the child: the child's end is reported to that tracer first,
// and no wait reports the child until the tracer lets the thread go. The
// run ends as soon as the child is dead all the same, with its verdict,
// its figures and its end; the tracer is left running as any process the
// child started, but under -tree, where it is ended with the tree.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_table.h"
#include "json_reader.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// The run must end before a tracer that stays 30 s goes, and even before
// one that goes 3 s after the child, long as it is before the runner's own
// bound on a killed child's end.
constexpr int kTracerStaysMs = 30000;
constexpr int kTracerGoesSoonMs = 3000;
constexpr int kNoHangMs = 15000;

struct TracerCase {
  const char* name;
  std::vector<std::string> options;  // zorvik's, before the fixture
  int outlive_ms;                    // how long the tracer outlives the child
  std::vector<std::string> steps;    // the child's, with its thread held
  const char* verdict;
  std::vector<std::string> stopped_by;  // empty: the child ended by itself
  int exit_code;                        // -1: ended by `signal`
  int signal;
};

void PrintTo(const TracerCase& c, std::ostream* os) { *os << c.name; }

bool UnderATree(const TracerCase& c) {
  for (const std::string& option : c.options) {
    if (option == "-tree") return true;
  }
  return false;
}

class ThreadHeldByAnOutlivingTracer : public testing::TestWithParam<TracerCase> {};

TEST_P(ThreadHeldByAnOutlivingTracer, RunEndsWhenTheChildIsDead) {
  const TracerCase& c = GetParam();
  OrphanCatcher catcher;
  TempDir dir;
  const std::string result = dir.Path("result.json");
  const std::string pid_file = dir.Path("tracer.pid");
  std::vector<std::string> args = {"-json", result};
  args.insert(args.end(), c.options.begin(), c.options.end());
  for (const std::string& word :
       {std::string(kFixture), std::string("heldbytracer"), std::to_string(c.outlive_ms),
        pid_file}) {
    args.push_back(word);
  }
  args.insert(args.end(), c.steps.begin(), c.steps.end());

  StartedRun run = StartZorvik(args);
  const RunResult r = FinishZorvik(run, kNoHangMs);
  const pid_t tracer = static_cast<pid_t>(atoi(ReadFile(pid_file).c_str()));
  const std::vector<pid_t> left = catcher.StillRunning();
  // The tracer goes before the catcher reaps the child, whose end waits
  // for it.
  if (tracer > 0) {
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
  }

  ASSERT_EQ(r.out, "held t\n") << r.err;
  ASSERT_GT(tracer, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, c.verdict) << r.err;
  const Json json = ParseJson(ReadFile(result));
  EXPECT_EQ(json["verdict"].string, c.verdict);
  if (c.stopped_by.empty()) {
    EXPECT_TRUE(json["stopped_by"].IsNull());
  } else {
    EXPECT_EQ(json["stopped_by"].Strings(), c.stopped_by);
  }
  if (c.exit_code >= 0) {
    EXPECT_EQ(json["exit_code"].number, c.exit_code);
    EXPECT_TRUE(json["signal"].IsNull());
  } else {
    EXPECT_TRUE(json["exit_code"].IsNull());
    EXPECT_EQ(json["signal"].number, c.signal);
  }
  // Under a tree nothing is left; alone, the tracer still runs (with the
  // runner's small process that answers its watched calls).
  if (UnderATree(c)) {
    EXPECT_EQ(left, std::vector<pid_t>());
  } else {
    EXPECT_EQ(std::count(left.begin(), left.end(), tracer), 1) << testing::PrintToString(left);
  }
  // The figures are the child's: the breach that ended it, or its time.
  if (c.stopped_by == std::vector<std::string>({"memory"})) {
    EXPECT_GE(json["memory_bytes"].number, 300000000) << r.err;
  }
  if (c.stopped_by == std::vector<std::string>({"time"})) {
    EXPECT_GE(json["user_ms"].number, 300) << r.err;
  }
}

const std::vector<std::string> kMemoryPastLimit = {"alloc", "300000000", "sleep", "3000"};
const std::vector<std::string> kBurn = {"burn", "5000"};

INSTANTIATE_TEST_SUITE_P(
    Supervision, ThreadHeldByAnOutlivingTracer,
    testing::Values(
        TracerCase{"MemoryLimit", {"-m", "100"}, kTracerGoesSoonMs, kMemoryPastLimit, "ME",
                   {"memory"}, -1, SIGKILL},
        TracerCase{"MemoryLimitTracerStays", {"-m", "100"}, kTracerStaysMs, kMemoryPastLimit,
                   "ME", {"memory"}, -1, SIGKILL},
        TracerCase{"TimeLimit", {"-t", "300"}, kTracerGoesSoonMs, kBurn, "TLE", {"time"}, -1,
                   SIGKILL},
        TracerCase{"MemoryLimitUnderATree", {"-tree", "-m", "100"}, kTracerStaysMs,
                   kMemoryPastLimit, "ME", {"memory"}, -1, SIGKILL},
        TracerCase{"TimeLimitUnderATree", {"-tree", "-t", "300"}, kTracerStaysMs, kBurn, "TLE",
                   {"time"}, -1, SIGKILL},
        TracerCase{"Exit", {}, kTracerStaysMs, {"exit", "3"}, "OK", {}, 3, 0},
        TracerCase{"ExitWithoutSamples", {"-m", "500", "-poll", "-1"}, kTracerStaysMs,
                   {"exit", "5"}, "OK", {}, 5, 0},
        TracerCase{"ExitAfterTheMainThread", {}, kTracerStaysMs, {"threadexit", "exit", "4"},
                   "OK", {}, 4, 0},
        TracerCase{"Fault", {}, kTracerStaysMs, {"crash"}, "OK", {}, -1, SIGSEGV},
        TracerCase{"ExitUnderATree", {"-tree"}, kTracerStaysMs, {"exit", "3"}, "OK", {}, 3, 0}),
    CaseName());

}  // namespace
}  // namespace zorvik_test
