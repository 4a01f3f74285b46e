// WallClock: elapsed real time, counted from this program's start; and
// Sleep.
#include <errno.h>
#include <time.h>

#include "windows_api.h"

namespace {

long long MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Taken during static initialization, so WallClock counts from then; the monotonic clock is not
// moved when the system time is set.
const long long program_start = MonotonicMilliseconds();

}  // namespace

long long WallClock(void) { return MonotonicMilliseconds() - program_start; }

void Sleep(DWORD dwMilliseconds) {
  timespec pause = {static_cast<time_t>(dwMilliseconds / 1000),
                    static_cast<long>(dwMilliseconds % 1000) * 1000000};
  // nanosleep writes the time still left into pause, so a signal only shortens one pass; any other
  // failure ends the wait.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}
