// A child that dies of a fault deep in its stack: the stack grew by use,
// with no call the watch could read at, and the memory went with the
// child. Its figures come from what the kernel keeps past the end, checked
// against what the fixture wrote of its own memory before it went down.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct DeadCase {
  const char* name;
  std::vector<std::string> steps;
};
void PrintTo(const DeadCase& c, std::ostream* os) { *os << c.name; }

// What the fixture wrote before it died: "depth D committed C".
struct Planned {
  long depth = -1, committed = -1;
};

Planned PlannedBy(const std::string& out) {
  Planned planned;
  for (const std::string& line : Lines(out)) {
    sscanf(line.c_str(), "depth %ld committed %ld", &planned.depth, &planned.committed);
  }
  return planned;
}

// The kernel counts a process's resident pages on each CPU and adds them to
// the total it keeps in batches (of 32 pages, or twice the CPUs where
// more): the total it keeps past the end can be off by a batch on every
// CPU the child ran on.
int64_t CounterSlack() {
  const int64_t cpus = sysconf(_SC_NPROCESSORS_CONF);
  return cpus * std::max<int64_t>(32, 2 * cpus) * sysconf(_SC_PAGESIZE);
}

// The stack limit the runner, and so the child, starts with: 64 MiB, so
// that the stacks the cases grow stand clear of the runner's own resident
// peak, which the kernel folds into the child's (some 20 MB in a build
// with sanitizers), and the cap the stack limit puts on the figure.
constexpr rlim_t kStackLimit = 64 << 20;

class DeadFigures : public testing::TestWithParam<std::tuple<DeadCase, bool>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &kept_), 0);
    rlimit raised = kept_;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < kStackLimit) {
      GTEST_SKIP() << "the hard stack limit is under 64 MiB";
    }
    raised.rlim_cur = kStackLimit;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &raised), 0);
  }
  void TearDown() override { setrlimit(RLIMIT_STACK, &kept_); }

 private:
  rlimit kept_ = {};
};

// Deep recursion on the main thread's stack, halfway to its limit and into
// it, and on a thread's: the memory holds at least the stack the frames
// used, and no more than it and what the child had committed before; the
// resident set is known, the stack in it. The same under a tree. A sample
// that lands in the recursion would see part of the stack: each case runs
// a few times, so that samples alone do not pass it.
TEST_P(DeadFigures, StackGrownByUseCountsAfterAFault) {
  const DeadCase& c = std::get<0>(GetParam());
  const bool tree = std::get<1>(GetParam());
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    const std::string path = dir.Path("result.json");
    std::vector<std::string> args = {"-json", path};
    if (tree) args.push_back("-tree");
    args.push_back(kFixture);
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    const RunResult r = RunZorvik(args);
    const Planned planned = PlannedBy(r.out);
    ASSERT_GT(planned.depth, 0) << r.out;
    ASSERT_GT(planned.committed, 0) << r.out;
    const Json json = ParseJson(ReadFile(path));
    EXPECT_EQ(json["signal"].number, SIGSEGV) << r.err;
    const int64_t memory = json["memory_bytes"].number;
    EXPECT_GE(memory, planned.depth - CounterSlack()) << r.err;
    EXPECT_LE(memory, planned.committed + planned.depth + CounterSlack()) << r.err;
    ASSERT_FALSE(json["max_rss_bytes"].IsNull()) << r.err;
    EXPECT_GE(json["max_rss_bytes"].number, planned.depth - CounterSlack()) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, DeadFigures,
    testing::Combine(
        testing::Values(DeadCase{"MainStackHalfway", {"overflow", "40000000"}},
                        DeadCase{"MainStackIntoItsLimit", {"overflow", "200000000"}},
                        DeadCase{"ThreadStack", {"threadoverflow", "33554432"}},
                        DeadCase{"ShallowFault", {"overflow", "4096"}}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<DeadCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "InTree" : "");
    });

}  // namespace
}  // namespace zorvik_test
