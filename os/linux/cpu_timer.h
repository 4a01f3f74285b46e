// Acting on the limits on CPU time when they are crossed, not at the next
// sample: the user-time limit, and the limit on user and kernel time
// together.
//
// A timer on the child's CPU clock, delivered as a signal to the runner's
// wait, fires when the child has used what is left of the nearest limit.
// That clock counts user and kernel time together, as the whole CPU
// time's limit does; for the user-time limit, when it fires, the user part
// is read and the timer armed again for what remains. The kernel looks at
// CPU timers only at its ticks, and a child spends CPU time as many times
// faster than the wall clock as it has threads running: so the timer is
// armed to fire early by what the child could spend in one tick on every
// CPU it may run on, and the last stretch is watched by reading the clock
// at intervals of the wait's own, as short as the pace at which the child
// spends its time requires.
#ifndef ZORVIK_PLATFORM_CPU_TIMER_H
#define ZORVIK_PLATFORM_CPU_TIMER_H

#include <stdint.h>

namespace platform {

struct ProcessObject;

// Reads the child's CPU times and tells whether one is past the limit the
// runner set on it (in whole milliseconds, as the runner compares it).
// Otherwise arms the timer for what remains of the nearest (made on the
// first call), or, when only the last stretch remains, sets *recheck_ns to
// the wall time after which the wait should call again; -1 when the timer
// will tell. While the timer is armed to fire before the last stretch,
// only a call that may follow its firing (`timer_may_have_fired`) looks at
// all. Without a limit on CPU time, always false with *recheck_ns -1.
bool CpuTimeLimitCrossed(ProcessObject* process, bool timer_may_have_fired,
                         int64_t* recheck_ns);

// Under a tree (watch/process_tree.h), whose processes no one timer can
// follow: whether the CPU times of them all, the child's included, are past
// a limit; otherwise sets *recheck_ns to when the wait should look again,
// at the pace at which the tree could spend what remains of the nearest on
// every CPU the child may use. Without a tree or a limit on CPU time, false
// with *recheck_ns -1.
bool TreeTimeLimitCrossed(ProcessObject* process, int64_t* recheck_ns);

// Deletes the timer, if any.
void DeleteCpuTimer(ProcessObject* process);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_CPU_TIMER_H
