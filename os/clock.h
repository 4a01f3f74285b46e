// The runner's wall clock, and the waits' precision.
#ifndef ZORVIK_OS_CLOCK_H
#define ZORVIK_OS_CLOCK_H

#include <stdint.h>

namespace os {

// Elapsed real time, monotonic, in milliseconds since the runner started.
long long WallClockMs();

// Sleeps at least `ms` milliseconds.
void SleepMs(uint32_t ms);

// Asks that a wait end within a millisecond or so of its time-out, for a
// limit acted on at its time and intervals below the system's tick. On
// Windows the system timer's ticks become 1 ms for the rest of the run;
// Linux waits end that close already.
void UseFineTimeOuts();

}  // namespace os

#endif  // ZORVIK_OS_CLOCK_H
