// Giving the CPU up for a moment while waiting on another thread of the
// child: the answers wait for one to stop, do its call or leave it, and
// that thread may be waiting for this very CPU (the listener wakes its
// answering thread on the caller's CPU).
#ifndef ZORVIK_PLATFORM_WATCH_CPU_TURN_H
#define ZORVIK_PLATFORM_WATCH_CPU_TURN_H

namespace platform {

// Lets a thread that waits for this CPU run before the caller looks again.
// sched_yield() does so only among threads of the caller's own policy: at
// a real-time priority, which the runner's threads take under a tree, it
// hands the CPU straight back, and an ordinary thread of the child could
// not run until the caller's bound had passed. A real-time caller sleeps
// for a moment instead.
void LetWaitingThreadRun();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_CPU_TURN_H
