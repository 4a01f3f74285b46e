// The child's wait, called directly: it ends early once the child has
// crossed a limit it was started with, and what it keeps blocked for
// itself does not reach the children created after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fixture_process.h"
#include "os/stop_signals.h"
#include "signals.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(Wait, EndsOnceTheChildHasCrossedALimit) {
  struct Case {
    const char* what;
    uint64_t memory_bytes, user_ms;
    const char* steps;
  };
  const Case cases[] = {
      {"user time", 0, 50, "burn 20000"},
      {"memory", 100000000, 0, "spike 300000000 sleep 20000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits limits;
    limits.memory_bytes = c.memory_bytes;
    limits.user_ms = c.user_ms;
    auto child = StartFixture(c.steps, limits);
    ASSERT_NE(child, nullptr);
    // Long before the child would end by itself.
    EXPECT_EQ(child->wait(20000), os::Wake::kLimit);
    os::Figures figures;
    ASSERT_FALSE(child->read(&figures));
    EXPECT_FALSE(figures.ended) << "the child ended";
    EXPECT_TRUE(Exceeds(figures.memory_bytes, c.memory_bytes) || Exceeds(figures.user_ms, c.user_ms));
    EXPECT_FALSE(child->stop(1));
  }
}

TEST(Wait, ChildrenStartWithNothingBlocked) {
  // A first wait leaves this process with the wait's signals blocked.
  auto first = StartFixture("exit 0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->wait(os::kNoDeadline), os::Wake::kEnded);

  auto second = StartFixture("blockedexit");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait(os::kNoDeadline), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(second.get()));
  os::Ending ending;
  ASSERT_TRUE(second->ending(&ending));
  EXPECT_EQ(ending.exit_code, 0u);
}

// A stop signal recorded by another thread, as the answering thread's
// handler records one sent from outside, ends a wait that nothing else
// would end. In a process of its own, which holds the stop signals.
TEST(WaitDeathTest, StopSignalRecordedByAnotherThreadEndsTheWait) {
  EXPECT_EXIT(
      {
        if (os::HoldStopSignals()) _exit(101);
        auto child = StartFixture("sleep 20000");
        if (child == nullptr) _exit(102);
        std::thread recorder([] {
          usleep(100000);
          platform::RecordStopSignal(SIGUSR1);
        });
        // Ended by the signal, long before its time-out.
        const time_t start = time(nullptr);
        const os::Wake wake = child->wait(20000);
        const bool early = time(nullptr) - start < 10;
        recorder.join();
        child->stop(1);
        _exit(wake == os::Wake::kStopSignal && early ? os::StopSignal() : 103);
      },
      testing::ExitedWithCode(SIGUSR1), "");
}

}  // namespace
}  // namespace zorvik_test
