// The signals the runner's wait takes through a descriptor rather than a
// handler: SIGCHLD, which tells of a traced child's stops, and the signal
// of the timer on the child's CPU clock. From the first wait on they stay
// blocked in the runner's thread; a child it creates starts with them as
// the runner was started.
#ifndef ZORVIK_PLATFORM_WAIT_SIGNALS_H
#define ZORVIK_PLATFORM_WAIT_SIGNALS_H

#include <signal.h>

namespace platform {

// The real-time signal the CPU timer is delivered with.
int CpuTimerSignal();

// Blocks both in the calling thread (once is enough); false with errno set
// when it cannot. Before anything may send them: a SIGCHLD left to its
// default action would be dropped before a descriptor could tell of it, and
// the timer's signal would end the runner.
bool BlockWaitSignals();

// A new signalfd for both, once they are blocked; -1 with errno set when it
// cannot be made.
int OpenWaitSignals();

// What has come on that descriptor, read to its end.
struct WaitSignals {
  bool child_changed = false;  // SIGCHLD
  bool cpu_timer = false;      // the timer fired
  // The timer's signal, sent by another process rather than by the timer:
  // a stop signal (see RecordStopSignal); 0 when none came.
  int from_outside = 0;
};
WaitSignals TakeWaitSignals(int fd);

// Outside a wait, in the thread that blocks it: takes what is pending of
// the timer's signal. One sent by the timer is kept for the next wait (see
// TakeKeptTimerFiring); one sent from outside is returned (0 when none).
int TakeTimerSignalOutsideWait();

// Whether the timer fired while no wait watched for it; clears it.
bool TakeKeptTimerFiring();

// Takes out of `mask`, the mask a new child is to start with, what
// BlockWaitSignals blocked: not a signal the runner was started with
// blocked.
void UnblockWaitSignals(sigset_t* mask);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WAIT_SIGNALS_H
