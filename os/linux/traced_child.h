// A child that makes the runner its tracer (PTRACE_TRACEME) stops at every
// signal it receives, and once more after each exec, for a tracer that
// never asked for it; a wait for the child's end reports those stops too.
// None of them is its end: only CLD_EXITED, CLD_KILLED and CLD_DUMPED are.
#ifndef ZORVIK_PLATFORM_TRACED_CHILD_H
#define ZORVIK_PLATFORM_TRACED_CHILD_H

#include <signal.h>

namespace platform {

// Whether a wait's report is a child's end rather than a stop.
inline bool IsEnd(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
         info.si_code == CLD_DUMPED;
}

// Lets every task of the runner's children that is stopped for its tracer
// go on as if it were not traced: detached, with the signal it stopped for
// passed on, but for the trap the kernel adds after an exec for a tracee.
// Returns how many it let go.
int LetTracedChildrenGoOn();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_TRACED_CHILD_H
