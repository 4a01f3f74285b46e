// -f, the output limit, end to end: no regular file the child or a process
// it starts writes grows past it; a process that dies of the write past it,
// or an -out or -err file that reaches it, makes the verdict OLE, and zorvik
// stops what still runs. Pipes are not limited.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_table.h"
#include "limit_run.h"

namespace zorvik_test {
namespace {

// The size of a file, -1 when there is none.
long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Whether the kernel keeps how a process ended for its pidfd once its
// parent has reaped it (PIDFD_INFO_EXIT, Linux 6.15).
bool KeepsEndsOfReapedProcesses() {
  utsname name;
  int major = 0, minor = 0;
  return uname(&name) == 0 && sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 15));
}

struct OutputCase {
  const char* name;
  std::vector<std::string> options;  // OUT and ERR stand for files of the case's folder
  std::vector<std::string> child;    // FIXTURE, in any word, stands for the fixture
  const char* verdict;
  std::vector<std::string> stopped_by;  // empty: null, the child ended by itself
  int signal;                           // that ended the child; 0: it exited
  const char* file;                     // written by the child, in the case's folder
  long long file_size;                  // that file's size at the end
  bool needs_ends_after_reaping;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputLimit : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputLimit, HoldsEveryFileAndTellsOfTheBreach) {
  const OutputCase& c = GetParam();
  if (c.needs_ends_after_reaping && !KeepsEndsOfReapedProcesses()) {
    GTEST_SKIP() << "before Linux 6.15 the end of a process its parent has reaped is not kept";
  }
  TempDir dir;
  std::vector<std::string> args;
  for (const std::string& option : c.options) {
    args.push_back(option == "OUT" ? dir.Path("out.txt") : option == "ERR" ? dir.Path("err.txt")
                                                                            : option);
  }
  for (std::string word : c.child) {
    for (size_t at; (at = word.find("FIXTURE")) != std::string::npos;) word.replace(at, 7, kFixture);
    args.push_back(word);
  }
  const Json json = RunUnderLimits(args, dir, c.verdict, c.stopped_by);
  EXPECT_EQ(json["signal"].IsNull() ? 0 : json["signal"].number, c.signal);
  EXPECT_EQ(FileSize(dir.Path(c.file)), c.file_size);
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputLimit,
    testing::Values(
        // The write past the limit ends the writer; its file holds exactly
        // the limit. It ended by itself: nothing was left to stop.
        OutputCase{"WriterDiesOfTheWritePastIt",
                   {"-f", "1"},
                   {"FIXTURE", "writefile", "big.txt", "5000000", "out", "unreached"},
                   "OLE", {}, SIGXFSZ, "big.txt", 1000000, false},
        // One that ignores SIGXFSZ has its writes refused and runs on: its
        // output file, at the limit, is found at the next sample.
        OutputCase{"OutFileReachingItStopsTheChild",
                   {"-f", "10", "-out", "OUT"},
                   {"FIXTURE", "ignoresig", "write", "100000000", "sleep", "20000"},
                   "OLE", {"output"}, SIGKILL, "out.txt", 10000000, false},
        OutputCase{"ErrFileReachingItStopsTheChild",
                   {"-f", "1", "-err", "ERR"},
                   {"FIXTURE", "ignoresig", "writefile", "/dev/stderr", "3000000", "sleep", "20000"},
                   "OLE", {"output"}, SIGKILL, "err.txt", 1000000, false},
        // A file is at the limit, and so past it, at the limit itself: the
        // next byte would be refused.
        OutputCase{"OutFileOfExactlyTheLimit",
                   {"-f", "1", "-out", "OUT"},
                   {"FIXTURE", "write", "1000000"},
                   "OLE", {}, 0, "out.txt", 1000000, false},
        OutputCase{"OutFileJustBelowTheLimit",
                   {"-f", "1", "-out", "OUT"},
                   {"FIXTURE", "write", "999999"},
                   "OK", {}, 0, "out.txt", 999999, false},
        // Under -tree, a grandchild's death counts, whether its parent
        // leaves it a zombie or reaps it at once; the tree is then stopped.
        OutputCase{"GrandchildDyingOfItUnderTree",
                   {"-tree", "-f", "1"},
                   {"FIXTURE", "background", "4", "FIXTURE", "writefile", "g.txt", "5000000",
                    "sleep", "20000"},
                   "OLE", {"output"}, SIGKILL, "g.txt", 1000000, false},
        OutputCase{"GrandchildReapedByItsParentUnderTree",
                   {"-tree", "-f", "1"},
                   {"FIXTURE", "background", "4", "FIXTURE", "writefile", "g.txt", "5000000",
                    "waitall", "sleep", "20000"},
                   "OLE", {"output"}, SIGKILL, "g.txt", 1000000, true},
        // Without it, the grandchild's file is held all the same, but only
        // the child's end makes the verdict.
        OutputCase{"GrandchildWithoutTreeIsHeldButNotCounted",
                   {"-f", "1"},
                   {"FIXTURE", "background", "4", "FIXTURE", "writefile", "g.txt", "5000000",
                    "waitall"},
                   "OK", {}, 0, "g.txt", 1000000, false},
        // A pipe has no size: what goes through it is not limited.
        OutputCase{"PipeIsNotLimited",
                   {"-f", "1", "-out", "OUT"},
                   {"--", "sh", "-c", "FIXTURE write 5000000 | wc -c"},
                   "OK", {}, 0, "out.txt", 8, false},
        OutputCase{"ZeroIsNone",
                   {"-f", "0"},
                   {"FIXTURE", "writefile", "big.txt", "3000000"},
                   "OK", {}, 0, "big.txt", 3000000, false},
        OutputCase{"NegativeIsNone",
                   {"-f", "-5"},
                   {"FIXTURE", "writefile", "big.txt", "3000000"},
                   "OK", {}, 0, "big.txt", 3000000, false}),
    CaseName());

// The verdicts joined, in the order ME, TLE, OLE; a stop names each limit
// found, in the order memory, time, cpu, wall, output.
TEST(OutputLimit, JoinsTheOtherVerdicts) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> steps;  // before the child writes past the limit
    const char* verdict;
    std::vector<std::string> stopped_by;
  } cases[] = {
      // Found at the child's end, which -poll -1 waits for.
      {"at the end", {"-m", "4", "-t", "100", "-poll", "-1"}, {"alloc", "10000000", "burn", "150"},
       "ME&TLE&OLE", {}},
      // Found by the sample that the time limit's crossing brings.
      {"at a stop", {"-m", "1000", "-poll", "100000", "-t", "200"}, {"burn", "20000"}, "TLE&OLE",
       {"time", "output"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> args = {"-f", "1", "-out", dir.Path("out.txt")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* word : {kFixture, "ignoresig", "write", "2000000"}) args.push_back(word);
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    RunUnderLimits(args, dir, c.verdict, c.stopped_by);
  }
}

TEST(OutputLimit, VerboseShowsTheLimitsAsGiven) {
  const RunResult r = RunZorvik({"-v", "-t", "5000", "-c", "2500", "-w", "9000", "-f", "12",
                                 kFixture, "exit", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1],
            "Priority: 0, time limit: 5.000s, cpu limit: 2.500s, wall limit: 9.000s, "
            "output limit: 12M");
}

}  // namespace
}  // namespace zorvik_test
