// A message or report that the runner cannot write makes the run a
// failure: the runner exits with the errno of that write.
#include <errno.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(LostOutput, ExitCodeIsTheFailedWritesErrno) {
  struct Case {
    const char* what;
    const char* redirection;  // for the runner, as a shell writes it
    std::vector<std::string> args;
    std::string out;  // what still reaches standard output
  };
  const Case cases[] = {
      {"report", "2>/dev/full", {kFixture, "out", "child"}, "child\n"},
      {"message of a failed run", "2>/dev/full", {"-in", "/no/such/file", kFixture}, ""},
      {"option error", "2>/dev/full", {"-x", kFixture}, ""},
      {"usage", ">/dev/full", {"-h"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.wrapper = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection};
    const RunResult r = RunZorvik(c.args, options);
    EXPECT_EQ(r.exit_code, ENOSPC);
    if (c.redirection[0] == '2') {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

// A report written into a pipe whose reader has gone: the write fails with
// EPIPE rather than the runner dying of SIGPIPE, and the child still gets
// SIGPIPE as the runner got it.
TEST(LostOutput, PipeWithoutReaderIsAFailedWriteNotADeath) {
  RunOptions options;
  // The reader ends at once; the child's sleep makes sure it has.
  options.wrapper = {"bash", "-c",
                     "set -o pipefail; \"$0\" \"$@\" 2>&1 >/dev/null | true"};
  const RunResult r = RunZorvik({kFixture, "sleep", "200"}, options);
  EXPECT_EQ(r.exit_code, EPIPE);

  // The child starts with no signal blocked, as the runner was started.
  const RunResult child = RunZorvik({"grep", "SigBlk", "/proc/self/status"});
  EXPECT_EQ(child.out, "SigBlk:\t0000000000000000\n");
}

// A report past the file size limit (RLIMIT_FSIZE) of the runner's
// standard error: the write fails with EFBIG rather than the runner dying of
// SIGXFSZ, and the child still gets SIGXFSZ as the runner got it.
TEST(LostOutput, FileSizeLimitIsAFailedWriteNotADeath) {
  RunOptions options;
  options.wrapper = {"prlimit", "--fsize=20"};
  const RunResult r = RunZorvik({kFixture, "sleep", "10"}, options);
  EXPECT_EQ(r.exit_code, EFBIG);
  EXPECT_EQ(r.err.size(), 20u) << r.err;  // as much of the report as the limit let in

  // The runner's own ignoring of SIGXFSZ is not handed on.
  const RunResult child = RunZorvik({"grep", "SigIgn", "/proc/self/status"});
  unsigned long long ignored = 0;
  ASSERT_EQ(sscanf(child.out.c_str(), "SigIgn: %llx", &ignored), 1) << child.out;
  EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0u) << child.out;
}

}  // namespace
}  // namespace zorvik_test
