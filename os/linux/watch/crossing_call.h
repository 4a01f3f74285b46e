// A call that may take the child's figure past its memory limit, let go on
// with the child stopped right after it, so that the figure is read once
// the call is done and before the child runs another instruction.
//
// An answer lets a call go on, but says nothing when it is done: a reading
// "after" the call is a race with the child, which may end at once, by a
// fault, with no call to stop, its breach then never read. So before the
// call goes on, the child is sent SIGSTOP: its other threads stop where
// they are, and the caller, whose wait for the answer no signal but a
// fatal one ends (SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV), does the call
// and stops on its way back. Then the figure is read; if it is not past
// the limit, the child goes on (SIGCONT). Whatever state its other threads
// are in, this holds: a thread stopped already stays so (one a tracer
// holds, which SIGCONT does not resume, sees the stop as a tracee sees any
// group stop), and a child in a group stop already is sent neither signal,
// the caller stopping with it on its way back. Where it cannot be done
// (the caller shares the child's memory without being one of its threads,
// or the kernel is older than 5.19), the figure is read by the runner's
// thread as soon as it moves.
#ifndef ZORVIK_PLATFORM_WATCH_CROSSING_CALL_H
#define ZORVIK_PLATFORM_WATCH_CROSSING_CALL_H

#include <linux/seccomp.h>

#include "memory_watch.h"

namespace platform {

// Answering thread: lets the call go on as above. Returns false when it
// could not, having done nothing: the call is still to be answered.
bool LetCrossingCallGoOn(MemoryWatch* watch, const seccomp_notif& call);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_CROSSING_CALL_H
