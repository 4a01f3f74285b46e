// A child at a real-time priority runs ahead of every ordinary process, the
// runner included: spinning on every CPU, it would keep the runner from
// sampling and stopping it for as long as the kernel lets real-time tasks
// run (0.95 s of every second by default). So, for such a child, the runner
// runs itself at a real-time priority just above the child's while the
// child runs, where the system lets it (root, or RLIMIT_RTPRIO).
#ifndef ZORVIK_PLATFORM_RUNNER_PRIORITY_H
#define ZORVIK_PLATFORM_RUNNER_PRIORITY_H

#include <sys/types.h>

namespace platform {

// Before a child is created at `child_priority` under SCHED_FIFO: raises
// the runner's thread above it, where it may. Threads the runner starts
// from then on inherit it.
void RunAboveRealTimeChild(int child_priority);

// After the child is created: the runner goes back to its own priority if
// the child did not get a real-time one after all.
void SettleRunnerPriority(pid_t child);

// Once the child has ended: the runner goes back to its own priority,
// before it starts anything else.
void LowerRunnerPriority();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_RUNNER_PRIORITY_H
