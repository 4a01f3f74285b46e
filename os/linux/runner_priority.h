// The runner's own scheduling while its child runs.
//
// A child at a real-time priority runs ahead of every ordinary process, the
// runner included: spinning on every CPU, it would keep the runner from
// sampling and stopping it for as long as the kernel lets real-time tasks
// run (0.95 s of every second by default). So, for such a child, the runner
// runs itself at a real-time priority just above the child's while the
// child runs, where the system lets it (root, or RLIMIT_RTPRIO); where it
// does not, the child gets no real-time priority at all.
//
// A child at an ordinary priority shares the CPUs with the runner, which
// must still get one the moment it wakes near the time limit: see
// WakeRunnerPromptly.
#ifndef ZORVIK_PLATFORM_RUNNER_PRIORITY_H
#define ZORVIK_PLATFORM_RUNNER_PRIORITY_H

#include <sys/types.h>

namespace platform {

// Before a child is created at `child_priority` under SCHED_FIFO: raises
// the runner's thread above it, where it may. Threads the runner starts
// from then on inherit it. Returns whether the runner now runs above such
// a child; when not, the child must not be given that priority.
bool RunAboveRealTimeChild(int child_priority);

// After the child is created: the runner goes back to its own priority if
// the child did not get a real-time one after all.
void SettleRunnerPriority(pid_t child);

// From the runner's own thread, once the child's CPU time nears its limit:
// makes each of the runner's wake-ups from then on run at once, ahead of
// the child's threads, which may keep every CPU busy. Where it may, the
// runner runs at the lowest real-time priority, above every ordinary
// process, as it runs above a real-time child; it wakes only to look at
// the child's time, and does little each time. Where it may not, it asks
// the scheduler for a short time slice, so that it is picked before a
// thread that has just begun a full one: that raises nothing, its share of
// the CPU stays what its nice value gives, and before Linux 6.12 it changes
// nothing. Not done earlier: far from the limit the runner wakes only to
// sample, and neither would help there.
void WakeRunnerPromptly();

// Once the child has ended: the runner goes back to its own priority,
// before it starts anything else.
void LowerRunnerPriority();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_RUNNER_PRIORITY_H
