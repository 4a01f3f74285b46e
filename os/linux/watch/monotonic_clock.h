// The monotonic clock in nanoseconds, for the bounds on waits and loops.
#ifndef ZORVIK_PLATFORM_WATCH_MONOTONIC_CLOCK_H
#define ZORVIK_PLATFORM_WATCH_MONOTONIC_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace platform {

inline int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_MONOTONIC_CLOCK_H
