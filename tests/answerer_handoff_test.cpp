// When the child ends, the answering of its descendants' watched calls
// passes from the runner's thread to a process of the runner's own. A call
// taken but not yet answered at that moment would leave its caller waiting
// for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(AnswererHandOff, CallsInFlightAtTheChildsEndAreAllAnswered) {
  // The grandchild's threads make calls without pause while the child
  // ends.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    OrphanCatcher catcher;
    StartedRun started =
        StartZorvik({kFixture, "background", "4", kFixture, "calls", "50000", "16", "sleep", "100"});
    const RunResult r = FinishZorvik(started, 20000);
    EXPECT_EQ(LastReport(r.err).verdict, "OK");
    std::vector<pid_t> running = catcher.StillRunning();
    for (int waited_ms = 0; waited_ms < 20000 && !running.empty(); waited_ms += 10) {
      usleep(10000);
      running = catcher.StillRunning();
    }
    EXPECT_EQ(running, std::vector<pid_t>()) << "a call was left unanswered";
    EXPECT_EQ(ReadFile(started.captures->Path("stdout")).rfind("ns_per_call ", 0), 0u);
  }
}

}  // namespace
}  // namespace zorvik_test
