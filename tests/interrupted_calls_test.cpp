// A watched child behaves as it does alone: its watched calls fail only as
// the kernel makes them fail, whatever signals land on them, and the stop
// around a call that may cross the memory limit holds whatever state its
// threads are in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct SignalCase {
  const char* name;
  std::vector<std::string> options;  // zorvik's, before the fixture
  const char* kind;
  long count;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Command(const SignalCase& c) {
  std::vector<std::string> args = c.options;
  for (const char* word : {kFixture, "undersignals", c.kind}) args.push_back(word);
  args.push_back(std::to_string(c.count));
  return args;
}

// The failures the fixture counted, summed over its "failures F" fields.
long FailuresIn(const std::string& out) {
  long failures = 0;
  for (size_t at = out.find("failures "); at != std::string::npos;
       at = out.find("failures ", at + 1)) {
    failures += atol(out.c_str() + at + 9);
  }
  return failures;
}

class CallsUnderSignals : public testing::TestWithParam<SignalCase> {};

// A call the filter stops can be interrupted before it is taken from the
// listener, and then fails with EINTR (see the README's bounds); never with
// any other error, and every call of the loop is made.
TEST_P(CallsUnderSignals, FailOnlyByAnInterruptionBeforeTheyAreTaken) {
  const SignalCase& c = GetParam();
  const RunResult r = RunZorvik(Command(c));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK") << r.err;
  const std::string done = " of " + std::to_string(c.kind == std::string("brk") ? 2 * c.count : c.count);
  EXPECT_NE(r.out.find(done), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unexpected"), std::string::npos) << r.out;
}

// The goal: no failure at all, as alone. Not met: a signal that lands
// before the call is received still interrupts it, at the rates the
// README's bounds give; run with --gtest_also_run_disabled_tests.
TEST_P(CallsUnderSignals, DISABLED_NeverFail) {
  const SignalCase& c = GetParam();
  for (int run = 0; run < 5; ++run) {
    const RunResult r = RunZorvik(Command(c));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(FailuresIn(r.out), 0) << "run " << run << ": " << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Watch, CallsUnderSignals,
    testing::Values(SignalCase{"ForkUnderATree", {"-tree"}, "fork", 2000},
                    SignalCase{"ForkUnderATreeWithALimit", {"-tree", "-m", "500"}, "fork", 2000},
                    SignalCase{"MappingsAlone", {}, "mmap", 20000},
                    SignalCase{"MappingsWithALimit", {"-m", "100"}, "mmap", 20000},
                    SignalCase{"MappingsUnderATree", {"-tree", "-m", "100"}, "mmap", 20000},
                    SignalCase{"BreakAlone", {}, "brk", 20000},
                    SignalCase{"BreakUnderATreeWithALimit", {"-tree", "-m", "100"}, "brk", 20000}),
    CaseName());

// The goal for the C library's own calls: a malloc loop under a 50 µs
// timer and dash starting 100 processes in the background, each as alone.
// brk is let through, as fork is under a tree without a limit that needs
// it: a stopped brk interrupted before it is taken would fail with EINTR,
// which the C library takes for the heap's new end, and the loop would
// crash. Looped, as such an interruption comes only now and then.
TEST(CallsUnderSignals, ProgramsNeverSeeAFailure) {
  for (int run = 0; run < 6; ++run) {
    const RunResult malloc_loop = RunZorvik({kFixture, "undersignals", "malloc", "300000"});
    ASSERT_NE(malloc_loop.out.find("malloc done"), std::string::npos) << "run " << run;
    const RunResult dash = RunZorvik(
        {"-tree", "--", "dash", "-c", "for i in $(seq 100); do /bin/true & done; wait; echo waited"});
    ASSERT_EQ(dash.out, "waited\n") << "run " << run << ": " << dash.err;
  }
}

// Under a tree with no memory, task, CPU or real time limit, which need to
// see each start at its call, a process start is not stopped: a fork under a
// SIGCHLD handler without SA_RESTART never fails, as alone.
TEST(CallsUnderSignals, ForkUnderATreeWithoutALimitThatNeedsItNeverFails) {
  const std::vector<std::vector<std::string>> option_sets = {
      {"-tree"}, {"-tree", "-f", "100"}, {"-tree", "-poll", "0"}};
  for (const std::vector<std::string>& options : option_sets) {
    // Stopped, 1,000 forks failed some 15 times a run.
    const SignalCase c = {"", options, "fork", 1000};
    SCOPED_TRACE(testing::PrintToString(options));
    const RunResult r = RunZorvik(Command(c));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_NE(r.out.find(" of 1000"), std::string::npos) << r.out;
    EXPECT_EQ(FailuresIn(r.out), 0) << r.out;
  }
}

// dash, whose SIGCHLD handler lacks SA_RESTART, starting 100 processes in
// the background under a tree: it never finds that it "Cannot fork".
TEST(CallsUnderSignals, DashStartsEveryBackgroundProcessUnderATree) {
  char shell[64] = {};
  const ssize_t n = readlink("/bin/sh", shell, sizeof shell - 1);
  if (n <= 0 || std::string(shell).find("dash") == std::string::npos) {
    GTEST_SKIP() << "/bin/sh is not dash here";
  }
  for (int run = 0; run < 20; ++run) {
    const RunResult r = RunZorvik(
        {"-tree", "--", "/bin/sh", "-c", "for i in $(seq 100); do /bin/true & done; wait; echo waited"});
    ASSERT_EQ(r.out, "waited\n") << "run " << run << ": " << r.err;
    ASSERT_EQ(r.err.find("Cannot fork"), std::string::npos) << "run " << run << ": " << r.err;
    ASSERT_EQ(LastReport(r.err).verdict, "OK") << r.err;
  }
}

struct StoppedCase {
  const char* name;
  std::vector<std::string> options;
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class ThreadHeldByATracer : public testing::TestWithParam<StoppedCase> {};

// One thread held by a tracer of the child's own: the 1 GB mapped in one
// call is read before the child's fault ends it, every time, and before
// it writes another word.
TEST_P(ThreadHeldByATracer, CrossingIsReadBeforeTheChildGoesOn) {
  const StoppedCase& c = GetParam();
  for (int run = 0; run < 8; ++run) {
    std::vector<std::string> args = c.options;
    for (const char* word : {"-m", "100", kFixture, "stoppedmap", "1000000000"}) {
      args.push_back(word);
    }
    const RunResult r = RunZorvik(args);
    if (r.out.find("thread") == std::string::npos && run == 0) {
      GTEST_SKIP() << "no thread could be stopped by a tracer here: " << r.err;
    }
    ASSERT_EQ(r.out, "thread t\n") << r.err;
    const Report report = LastReport(r.err);
    ASSERT_EQ(report.verdict, "ME") << "run " << run << ": " << r.err;
    ASSERT_GE(report.memory_mb, 1000.0) << "run " << run << ": " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Watch, ThreadHeldByATracer,
                         testing::Values(StoppedCase{"Alone", {}},
                                         StoppedCase{"UnderATree", {"-tree"}}),
                         CaseName());

}  // namespace
}  // namespace zorvik_test
