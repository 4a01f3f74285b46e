// The supervision loop, end to end: sampling, verdicts, termination and the
// figures of the report line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// The progress lines for the limits as given on the command line.
struct VerboseCase {
  const char* name;
  std::vector<std::string> options;
  std::string limits_line;
};

// Shown for GetParam() in test listings.
void PrintTo(const VerboseCase& c, std::ostream* os) { *os << c.name; }

class VerboseLimits : public testing::TestWithParam<VerboseCase> {};

TEST_P(VerboseLimits, SecondLineShowsTheLimitsAsHeld) {
  const VerboseCase& c = GetParam();
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(kFixture);
  const RunResult r = RunZorvik(args);
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "Creating process: fixture");
  EXPECT_EQ(lines[1], c.limits_line);
  EXPECT_EQ(lines[2], "Watch: exact");
  for (const Report& report : ReportsFrom(r.err, 3)) EXPECT_EQ(report.verdict, "OK");
}

INSTANTIATE_TEST_SUITE_P(
    Supervision, VerboseLimits,
    testing::Values(
        VerboseCase{"NoLimits", {}, "Priority: 0"},
        VerboseCase{"BothLimits", {"-m", "4", "-t", "1000"},
                    "Priority: 0, memory limit: 4M, time limit: 1.000s"},
        VerboseCase{"PriorityAndLimits", {"-pr", "2", "-t", "1500"},
                    "Priority: 2, time limit: 1.500s"},
        VerboseCase{"NegativeMemoryKeeps32BitPattern", {"-m", "-1"},
                    "Priority: 0, memory limit: 4293M"},
        VerboseCase{"NegativeTimeKeeps32BitPattern", {"-t", "-5"},
                    "Priority: 0, time limit: 4294967.291s"},
        VerboseCase{"MemoryBeyond4GB", {"-m", "5000"}, "Priority: 0, memory limit: 5000M"},
        VerboseCase{"HugeValuesAreClampedTo32Bits", {"-m", "99999999999", "-t", "99999999999"},
                    "Priority: 0, memory limit: 2147483647M, time limit: 2147483.647s"},
        VerboseCase{"ZeroMeansNoLimit", {"-m", "0", "-t", "0"}, "Priority: 0"}),
    CaseName());

// The report lines after the three lines of the settings.
std::vector<Report> ReportLines(const std::string& err) { return ReportsFrom(err, 3); }

// The progress lines of the samples that found the child running: all report
// lines but the final one.
std::vector<Report> RunningSamples(const std::string& err) {
  std::vector<Report> reports = ReportLines(err);
  if (!reports.empty()) reports.pop_back();
  return reports;
}

// Whether some two consecutive samples were less than `seconds` apart.
bool SomeSamplesCloserThan(const std::vector<Report>& reports, double seconds) {
  for (size_t i = 1; i < reports.size(); ++i) {
    if (reports[i].real_s - reports[i - 1].real_s < seconds) return true;
  }
  return false;
}

// Samples are one interval apart, or more on a busy machine: a wait ends
// early only at the child's end.
TEST(Supervision, VerboseWritesALinePerSampleWhileTheChildRuns) {
  const RunResult r = RunZorvik({"-v", kFixture, "sleep", "250"});
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<Report> reports = ReportLines(r.err);
  ASSERT_GE(reports.size(), 3u) << r.err;
  for (const Report& report : reports) EXPECT_EQ(report.verdict, "OK");
  EXPECT_FALSE(SomeSamplesCloserThan(RunningSamples(r.err), 0.099)) << r.err;
  EXPECT_GE(reports.back().real_s, 0.25);
}

TEST(Supervision, SampleThatSeesTheEndWritesNoProgressLine) {
  const RunResult r = RunZorvik({"-v", "-m", "1000", "-poll", "-1", kFixture, "sleep", "150"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReportLines(r.err).size(), 1u) << r.err;
}

// A child that goes over a limit is terminated at the next sample; the
// runner still exits with 0 and the verdict is only in the report.
struct BreachCase {
  const char* name;
  std::vector<std::string> args;
  const char* verdict;
};

void PrintTo(const BreachCase& c, std::ostream* os) { *os << c.name; }

class Breach : public testing::TestWithParam<BreachCase> {};

TEST_P(Breach, ChildIsTerminatedAndTheVerdictReported) {
  const BreachCase& c = GetParam();
  const RunResult r = RunZorvik(c.args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");  // "done" would show it ran to its end
  const std::vector<Report> reports = ReportLines(r.err);
  ASSERT_GE(reports.size(), 2u) << r.err;
  const Report& last = reports.back();
  EXPECT_EQ(last.verdict, c.verdict);
  EXPECT_LT(last.real_s, 2.0);
  // The final report repeats the breaching sample's progress line.
  const std::vector<std::string> lines = Lines(r.err);
  EXPECT_EQ(lines[lines.size() - 2], lines.back());
}

INSTANTIATE_TEST_SUITE_P(
    Supervision, Breach,
    testing::Values(
        BreachCase{"Memory",
                   {"-v", "-m", "4", kFixture, "out", "started", "alloc", "10000000", "sleep",
                    "3000", "out", "done"},
                   "ME"},
        BreachCase{"UserTime",
                   {"-v", "-t", "100", kFixture, "out", "started", "burn", "3000", "out", "done"},
                   "TLE"},
        // Both limits crossed between two samples a second apart: the memory
        // limit first, by the stack's growth, which needs no call, then the
        // time limit, whose crossing ends the wait; that one sample finds
        // both.
        BreachCase{"BothAtOneSample",
                   {"-v", "-m", "5", "-t", "100", "-poll", "1000", kFixture, "out", "started",
                    "stack", "6000000", "burn", "150", "sleep", "3000", "out", "done"},
                   "ME&TLE"}),
    CaseName());

// Children that are never terminated: "done" shows each ran to its end.
struct RunsToItsEndCase {
  const char* name;
  std::vector<std::string> args;
  const char* verdict;
};

void PrintTo(const RunsToItsEndCase& c, std::ostream* os) { *os << c.name; }

class RunsToItsEnd : public testing::TestWithParam<RunsToItsEndCase> {};

TEST_P(RunsToItsEnd, ChildIsNotTerminated) {
  const RunsToItsEndCase& c = GetParam();
  const RunResult r = RunZorvik(c.args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(LastReport(r.err).verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Supervision, RunsToItsEnd,
    testing::Values(
        // Only user CPU time counts, never the time spent waiting.
        RunsToItsEndCase{"SleepingChildUnderATimeLimit",
                         {"-t", "100", kFixture, "sleep", "400", "out", "done"},
                         "OK"},
        // -poll -1 waits for the child's end before the only sample, which
        // finds the breach when nothing is left to terminate.
        RunsToItsEndCase{"BreachSeenOnlyAtTheEnd",
                         {"-m", "0", "-poll", "-1", "-t", "50", kFixture, "burn", "250", "out",
                          "done"},
                         "TLE"}),
    CaseName());

TEST(Supervision, PollIntervalAppliesOnlyWithAMemoryLimit) {
  const RunResult without_m = RunZorvik({"-v", "-poll", "10", kFixture, "sleep", "300"});
  const std::vector<Report> default_samples = RunningSamples(without_m.err);
  EXPECT_FALSE(SomeSamplesCloserThan(default_samples, 0.099)) << without_m.err;

  const RunResult with_m = RunZorvik({"-v", "-m", "0", "-poll", "10", kFixture, "sleep", "300"});
  const std::vector<Report> fast_samples = RunningSamples(with_m.err);
  EXPECT_GT(fast_samples.size(), default_samples.size() + 5) << with_m.err;
  EXPECT_TRUE(SomeSamplesCloserThan(fast_samples, 0.05)) << with_m.err;
}

// -m 5000 is 5,000,000,000 bytes, beyond 32 bits: address space requested
// but never touched costs the machine nothing, though it counts.
TEST(Supervision, MemoryLimitBeyond4GBHoldsExactly) {
  struct Case {
    const char* bytes;
    double megabytes;
    const char* verdict;
  };
  for (const Case& c : {Case{"4900000000", 4900, "OK"}, Case{"5100000000", 5100, "ME"}}) {
    SCOPED_TRACE(c.bytes);
    const RunResult r = RunZorvik({"-m", "5000", kFixture, "alloc", c.bytes, "sleep", "300"});
    const Report report = LastReport(r.err);
    if (report.memory_mb < c.megabytes) GTEST_SKIP() << "the system refused the allocation";
    EXPECT_EQ(report.verdict, c.verdict);
  }
}

// A limit is acted on at the first sample after the breach: the child can
// have run for at most about one interval past it. Generous margins, as the
// machine may be busy.
TEST(Supervision, LimitsAreEnforcedWithinOnePollingInterval) {
  const RunResult time = RunZorvik({"-t", "200", kFixture, "burn", "5000"});
  const Report tle = LastReport(time.err);
  EXPECT_EQ(tle.verdict, "TLE");
  EXPECT_GT(tle.user_s, 0.2);
  EXPECT_LT(tle.user_s, 0.2 + 0.1 + 0.3);

  const RunResult memory =
      RunZorvik({"-m", "4", "-poll", "20", kFixture, "sleep", "200", "alloc", "10000000",
                 "sleep", "5000"});
  const Report me = LastReport(memory.err);
  EXPECT_EQ(me.verdict, "ME");
  EXPECT_GT(me.real_s, 0.2);
  EXPECT_LT(me.real_s, 0.2 + 0.02 + 0.5);
}

// The user time reported is the kernel's figure for the child: the child's
// own getrusage just before it exits is behind it only by its exit.
TEST(Supervision, UserTimeAgreesWithTheChildsOwnAccounting) {
  const RunResult r = RunZorvik({kFixture, "burn", "300", "rusage"});
  long user_us = -1, system_us = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "user_us %ld system_us %ld", &user_us, &system_us), 2) << r.out;
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, "OK");
  EXPECT_NEAR(report.user_s, user_us / 1e6, 0.010);
  EXPECT_NEAR(report.system_s, system_us / 1e6, 0.010);
}

bool IsAliveAndNotAZombie(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(Supervision, ProcessesStartedByTheChildAreNotTerminated) {
  const RunResult r =
      RunZorvik({"-t", "50", kFixture, "grandchild", "5000", "out", "started", "burn", "3000"});
  EXPECT_EQ(LastReport(r.err).verdict, "TLE");
  int grandchild = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "%d\nstarted\n", &grandchild), 1) << r.out;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(IsAliveAndNotAZombie(grandchild));
  kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace zorvik_test
