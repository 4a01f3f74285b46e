// A message or report that the runner cannot write makes the run a
// failure: the runner exits with the errno of that write.
#include <errno.h>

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

}  // namespace
}  // namespace zorvik_test
