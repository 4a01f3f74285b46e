// A child can be dead before any wait reports it: the end of a thread that
// another process traces goes to that tracer first, and the thread stays a
// zombie, holding its whole process unreaped (its pidfd unreadable, a
// wait silent), until the tracer reaps it, lets it go or ends. A tracer
// the child started can outlive it by as long as it likes.
#ifndef ZORVIK_PLATFORM_DEAD_CHILD_H
#define ZORVIK_PLATFORM_DEAD_CHILD_H

#include <sys/types.h>

namespace platform {

// Whether every thread of process `pid` has ended (a zombie, or gone): its
// files are closed and its CPU times final by then, and a wait reports the
// process unless a tracer holds one of them back. False while any is still
// running or being released, and when its threads cannot be listed. Sets
// *status (when not null) to the wait status the process ended with: its
// main thread's, or, where that thread ended on its own first (status 0),
// that of another thread the process's end took.
bool EveryThreadEnded(pid_t pid, int* status = nullptr);

// Waits until the process of the pidfd `fd` and pid `pid` has ended, as a
// wait reports it or as every thread's end shows it, or until `timeout_ms`
// has passed; whether it has ended.
bool AwaitDeath(int fd, pid_t pid, int timeout_ms);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_DEAD_CHILD_H
