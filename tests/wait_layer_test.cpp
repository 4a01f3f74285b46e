// The layer's wait, called directly: it ends early once the child has
// crossed a limit the runner set, and what it keeps blocked for itself
// does not reach the children created after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fixture_process.h"
#include "signals.h"
#include "windows_api.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// The limits apply to the children created after they are set.
class WithLimits {
 public:
  WithLimits(uint64_t memory_bytes, uint64_t user_time_ms) {
    SetChildProcessLimits(memory_bytes, user_time_ms);
  }
  ~WithLimits() { SetChildProcessLimits(0, 0); }
};

TEST(Wait, EndsOnceTheChildHasCrossedALimit) {
  struct Case {
    const char* what;
    uint64_t memory_bytes, user_time_ms;
    const char* steps;
  };
  const Case cases[] = {
      {"user time", 0, 50, "burn 20000"},
      {"memory", 100000000, 0, "spike 300000000 sleep 20000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE child;
    {
      WithLimits limits(c.memory_bytes, c.user_time_ms);
      child = StartFixture(c.steps);
    }
    ASSERT_NE(child, nullptr);
    // Long before the child would end by itself.
    EXPECT_EQ(WaitForSingleObject(child, 20000), WAIT_TIMEOUT);
    FILETIME creation, exit, kernel, user;
    ASSERT_TRUE(GetProcessTimes(child, &creation, &exit, &kernel, &user));
    EXPECT_EQ(exit.dwLowDateTime | exit.dwHighDateTime, 0u) << "the child ended";
    PROCESS_MEMORY_COUNTERS counters;
    ASSERT_TRUE(GetProcessMemoryInfo(child, &counters, sizeof counters));
    const uint64_t user_ms =
        ((static_cast<uint64_t>(user.dwHighDateTime) << 32) | user.dwLowDateTime) / 10000;
    EXPECT_TRUE(counters.PeakPagefileUsage > c.memory_bytes || user_ms > c.user_time_ms);
    EXPECT_TRUE(TerminateProcess(child, 1));
    CloseHandle(child);
  }
}

TEST(Wait, ChildrenStartWithNothingBlocked) {
  // A first wait leaves this process with the wait's signals blocked.
  HANDLE first = StartFixture("exit 0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
  CloseHandle(first);

  HANDLE second = StartFixture("blockedexit");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
  FILETIME creation, exit, kernel, user;
  EXPECT_TRUE(GetProcessTimes(second, &creation, &exit, &kernel, &user));
  DWORD blocked = 0;
  EXPECT_TRUE(GetExitCodeProcess(second, &blocked));
  EXPECT_EQ(blocked, 0u);
  CloseHandle(second);
}

// A stop signal recorded by another thread, as the answering thread's
// handler records one sent from outside, ends a wait that nothing else
// would end. In a process of its own, which holds the stop signals.
TEST(WaitDeathTest, StopSignalRecordedByAnotherThreadEndsTheWait) {
  EXPECT_EXIT(
      {
        if (!HoldStopSignals()) _exit(101);
        HANDLE child = StartFixture("sleep 20000");
        if (child == nullptr) _exit(102);
        std::thread recorder([] {
          usleep(100000);
          platform::RecordStopSignal(SIGUSR1);
        });
        // Ended by the signal, long before its time-out.
        const time_t start = time(nullptr);
        const DWORD result = WaitForSingleObject(child, 20000);
        const bool early = time(nullptr) - start < 10;
        recorder.join();
        TerminateProcess(child, 1);
        _exit(result == WAIT_TIMEOUT && early ? StopSignal() : 103);
      },
      testing::ExitedWithCode(SIGUSR1), "");
}

}  // namespace
}  // namespace zorvik_test
