// The child's standard streams, its descriptors and its priority, end to end.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zorvik_run.h"

extern char** environ;

namespace zorvik_test {
namespace {

// The child's cat step reads the in file; out holds longer text first, so any of it left past the
// new content would show the file was not truncated; err does not exist yet.
TEST(Redirection, StreamsGoToTheNamedFiles) {
  TempDir dir;
  WriteFile(dir.Path("in"), "first\nsecond\n");
  WriteFile(dir.Path("out"), "an older and longer content\n");
  const RunResult r = RunZorvik({"-in", dir.Path("in"), "-out", dir.Path("out"), "-err",
                                 dir.Path("err"), kFixture, "cat", "err", "oops"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Without -v the runner's error stream holds only the report line; the child's "oops" went to
  // the err file.
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
  EXPECT_EQ(ReadFile(dir.Path("out")), "first\nsecond\n");  // truncated first
  EXPECT_EQ(ReadFile(dir.Path("err")), "oops\n");           // created
  EXPECT_EQ(ReadFile(dir.Path("in")), "first\nsecond\n");
}

TEST(Redirection, ProgressAndReportStayOnTheRunnersErrorStream) {
  TempDir dir;
  // -v moves nothing of the child's: its error output still lands in the err file, while the
  // runner's progress lines and reports stay on r.err.
  const RunResult r = RunZorvik({"-v", "-err", dir.Path("err"), kFixture, "err", "oops"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(dir.Path("err")), "oops\n");
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "Creating process: fixture err oops");
  EXPECT_EQ(lines[1], "Priority: 0");
  for (const Report& report : ReportsFrom(r.err, 3)) EXPECT_EQ(report.verdict, "OK");
}

TEST(Redirection, ChildGetsOnlyItsThreeStandardDescriptors) {
  TempDir dir;
  WriteFile(dir.Path("in"), "");
  // The fds step prints each descriptor it has open; the answer must be 0, 1 and 2 both when the
  // streams are inherited and when the runner opened files for them.
  const RunResult inherited = RunZorvik({kFixture, "fds"});
  EXPECT_EQ(inherited.out, "0\n1\n2\n");
  const RunResult redirected = RunZorvik({"-in", dir.Path("in"), "-out", dir.Path("out"),
                                          "-err", dir.Path("err"), kFixture, "fds"});
  EXPECT_EQ(redirected.exit_code, 0);
  EXPECT_EQ(ReadFile(dir.Path("out")), "0\n1\n2\n");
}

TEST(Redirection, SameFileForOutputAndErrorIsRefused) {
  TempDir dir;
  const std::string both = dir.Path("both");
  WriteFile(both, "old\n");
  const RunResult r = RunZorvik({"-v", "-out", both, "-err", both, kFixture, "out", "x"});
  EXPECT_EQ(r.exit_code, EBUSY);
  EXPECT_EQ(r.out, "");
  // The files are opened before the progress lines would be written.
  EXPECT_EQ(r.err, "Error during opening the err file: " + both + "\nDevice or resource busy\n");
  EXPECT_EQ(ReadFile(both), "");  // the output file was already opened, and truncated
}

TEST(Redirection, InputFileNamedAsOutputIsRefusedAndLeftIntact) {
  TempDir dir;
  const std::string both = dir.Path("both");
  WriteFile(both, "kept\n");
  // Unlike the -out and -err clash above, the file keeps its content here: the out file is refused
  // before it is truncated.
  const RunResult r = RunZorvik({"-in", both, "-out", both, kFixture, "cat"});
  EXPECT_EQ(r.exit_code, EBUSY);
  EXPECT_EQ(r.err, "Error during opening the out file: " + both + "\nDevice or resource busy\n");
  EXPECT_EQ(ReadFile(both), "kept\n");
}

// Devices are shared by nature: one run may name /dev/null for several
// streams, and many runs may use it at once.
TEST(Redirection, DevicesAreNeverLocked) {
  // One /dev/null for all three streams would be refused with EBUSY if a device were held like a
  // regular file.
  const RunResult r = RunZorvik({"-in", "/dev/null", "-out", "/dev/null", "-err", "/dev/null",
                                 kFixture, "cat", "out", "x", "err", "y"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK");

  std::vector<StartedRun> runs;
  for (int i = 0; i < 10; ++i) {
    // Ten runs are started before any is finished; each sleeps 200 ms, so they hold /dev/null open
    // together.
    runs.push_back(StartZorvik({"-out", "/dev/null", kFixture, "out", "x", "sleep", "200"}));
  }
  for (StartedRun& run : runs) {
    const RunResult each = FinishZorvik(run, 30000);
    EXPECT_EQ(each.exit_code, 0) << each.err;
  }
}

// How a grader runs several programs against one test: every run reads the
// same input file at once, each to an output of its own.
TEST(Redirection, RunsAtOnceShareOneInputFile) {
  TempDir dir;
  WriteFile(dir.Path("in"), "shared input\n");
  std::vector<StartedRun> runs;
  for (int i = 0; i < 8; ++i) {
    // Each run sleeps 200 ms before its cat, so all eight have the input open at once; output i is
    // checked against runs[i].
    runs.push_back(StartZorvik({"-in", dir.Path("in"), "-out", dir.Path(std::to_string(i)),
                                kFixture, "sleep", "200", "cat"}));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult r = FinishZorvik(runs[i], 30000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.Path(std::to_string(i))), "shared input\n");
  }
}

TEST(Redirection, MissingInputFileLeavesOutputAndErrorUntouched) {
  TempDir dir;
  WriteFile(dir.Path("out"), "kept\n");
  WriteFile(dir.Path("err"), "kept\n");
  const RunResult r = RunZorvik({"-in", dir.Path("missing"), "-out", dir.Path("out"), "-err",
                                 dir.Path("err"), kFixture});
  // The in file is opened first: its failure ends the run with ENOENT before out or err is opened,
  // so neither is truncated.
  EXPECT_EQ(r.exit_code, ENOENT);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error during opening the in file: " + dir.Path("missing") +
                       "\nNo such file or directory\n");
  EXPECT_EQ(ReadFile(dir.Path("out")), "kept\n");
  EXPECT_EQ(ReadFile(dir.Path("err")), "kept\n");
}

TEST(Redirection, DirectoryAsErrorFileIsRefused) {
  TempDir dir;
  const RunResult r = RunZorvik({"-err", dir.path(), kFixture});
  EXPECT_EQ(r.exit_code, EISDIR);
  EXPECT_EQ(r.err, "Error during opening the err file: " + dir.path() + "\nIs a directory\n");
}

TEST(Redirection, OutputFileExistsWhenTheCommandCannotBeFound) {
  TempDir dir;
  WriteFile(dir.Path("out"), "old\n");
  const RunResult r = RunZorvik({"-out", dir.Path("out"), "no-such-program-zorvik", "x"});
  EXPECT_EQ(r.exit_code, ENOENT);
  EXPECT_EQ(r.err,
            "Error during invoking: no-such-program-zorvik x\nNo such file or directory\n");
  // The output file is opened, and truncated, before the command is looked up, so "old" is gone
  // even though nothing ran.
  EXPECT_EQ(ReadFile(dir.Path("out")), "");
}

// "nice N policy P" as the child's "nice" step writes it.
std::string NiceLine(int nice, int policy) {
  return "nice " + std::to_string(nice) + " policy " + std::to_string(policy) + "\n";
}

struct PriorityCase {
  const char* priority;  // -pr value; empty for none
  int nice;
  int policy;
};

// Classes 1 to 5 map to nice 19, 10, 0, -5 and -10, and class 6 maps to SCHED_FIFO at nice 0; an
// empty class means no -pr and the defaults.
const PriorityCase kPriorities[] = {
    {"", 0, SCHED_OTHER},  {"1", 19, SCHED_OTHER}, {"2", 10, SCHED_OTHER},
    {"3", 0, SCHED_OTHER}, {"4", -5, SCHED_OTHER}, {"5", -10, SCHED_OTHER},
    {"6", 0, SCHED_FIFO},
};

std::vector<std::string> PriorityArgs(const PriorityCase& c) {
  std::vector<std::string> args;
  if (c.priority[0] != '\0') args = {"-pr", c.priority};
  args.push_back(kFixture);
  args.push_back("nice");
  return args;
}

TEST(Priority, EachClassLandsAsMapped) {
  // Classes 4 to 6 raise the priority, which a run without privilege would be refused.
  if (geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  for (const PriorityCase& c : kPriorities) {
    SCOPED_TRACE(std::string("-pr ") + c.priority);
    const RunResult r = RunZorvik(PriorityArgs(c));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, NiceLine(c.nice, c.policy));
  }
}

// Runs zorvik as the unprivileged user "nobody" and returns its standard
// output; sets *skipped when nobody cannot run the build's programs.
std::string RunZorvikAsNobody(const std::vector<std::string>& args, bool* skipped) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of zorvik after execve; only the dup2 copy on its standard
  // output, which carries no such flag, stays.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe2 failed";
  std::vector<std::string> words = {kZorvik};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The environment holds only PATH: the build's programs first, then /usr/bin and /bin.
  std::string path = std::string("PATH=") + kBinDir + ":/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  const uid_t nobody = 65534;

  // No allowance for raising the priority: every raise is refused.
  const rlimit none = {0, 0};

  const pid_t pid = fork();
  if (pid == 0) {
    // setgroups and setgid come before setuid, since once the uid is nobody the groups can no
    // longer be changed; 125 marks a failed setup and 126 a failed execve.
    if (dup2(pipe_fds[1], STDOUT_FILENO) < 0 || setrlimit(RLIMIT_NICE, &none) != 0 ||
        setrlimit(RLIMIT_RTPRIO, &none) != 0 || setgroups(0, nullptr) != 0 ||
        setgid(nobody) != 0 || setuid(nobody) != 0) {
      _exit(125);
    }
    execve(kZorvik, argv.data(), envp);
    _exit(126);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  // Reaped only after the pipe is drained, so a child blocked on a full pipe cannot stall the
  // wait.
  waitpid(pid, &status, 0);
  *skipped = WIFEXITED(status) && (WEXITSTATUS(status) == 125 || WEXITSTATUS(status) == 126);
  return out;
}

// Where the system refuses a higher priority, the child still starts, at the
// nearest priority it may have: its inherited one.
TEST(Priority, UnprivilegedChildStartsAtTheNearestAllowedPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  errno = 0;
  // The test's own nice, inherited through the fork, is the floor the child without privilege
  // keeps.
  const int own_nice = getpriority(PRIO_PROCESS, 0);
  for (const PriorityCase& c : kPriorities) {
    SCOPED_TRACE(std::string("-pr ") + c.priority);
    bool skipped = false;
    const std::string out = RunZorvikAsNobody(PriorityArgs(c), &skipped);
    if (skipped) GTEST_SKIP() << "user nobody cannot run " << kZorvik;
    // A raise is refused and a drop allowed: with own_nice 0, "-pr 4" asks for -5 and expects 0,
    // "-pr 1" expects 19, and "-pr 6" falls back to SCHED_OTHER.
    EXPECT_EQ(out, NiceLine(std::max(c.nice, own_nice), SCHED_OTHER));
  }
}

}  // namespace
}  // namespace zorvik_test
