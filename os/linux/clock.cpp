// The runner's wall clock: elapsed real time, counted from its start.
#include "os/clock.h"

#include <errno.h>
#include <time.h>

namespace {

long long MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const long long program_start = MonotonicMilliseconds();

}  // namespace

long long os::WallClockMs() { return MonotonicMilliseconds() - program_start; }

void os::SleepMs(uint32_t ms) {
  timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Waits here end within a fraction of a millisecond of their time-outs.
void os::UseFineTimeOuts() {}
