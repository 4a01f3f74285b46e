// Where a thread stands relative to a call of its that was let go on: what
// the answers need to know to order one thread's call after another's, and
// to count the tasks a call may still create.
#ifndef ZORVIK_PLATFORM_WATCH_THREAD_PLACE_H
#define ZORVIK_PLATFORM_WATCH_THREAD_PLACE_H

#include <stdint.h>
#include <sys/types.h>

namespace platform {

struct ReceivedCalls;

enum class ThreadPlace {
  kRunning,     // on a CPU or waiting for one, in the kernel or out of it
  kInCall,      // asleep inside a call of the number asked about, or just
                // answered and on its way to doing it
  kAtNextCall,  // stopped by the filter at a call made since
  kElsewhere,   // asleep in another call (a vfork() waiting for its child
                // among them), or gone
};

// From the thread's wchan (where it sleeps; "0" when it runs), and then
// its state or syscall. The filter's wait shows in wchan both at a call not
// yet answered and just after an answer, while the thread waits for the
// listener's lock: the state tells them apart. A call not yet taken from
// the listener waits interruptibly ('S'); a call taken waits killably,
// and the lock uninterruptibly (both 'D'): `received`, when given, tells
// those apart; without it, 'D' is taken for the call let go on.
// `dir_fd`: a task folder the thread is in, or AT_FDCWD for /proc.
ThreadPlace PlaceOfThread(int dir_fd, pid_t thread, long number, ReceivedCalls* received);

// The CPU time the thread has had, in nanoseconds, as the scheduler last
// counted it; -1 when it is gone. `dir_fd` as above.
int64_t RunTimeOfThread(int dir_fd, pid_t thread);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_THREAD_PLACE_H
