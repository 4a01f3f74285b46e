// SIGPIPE, held back for this program's own writes. By default a write to a
// pipe whose reader has gone kills the writer, and the runner would lose its
// report without a word; blocked, the signal stays pending and the write
// fails with EPIPE, which the runner turns into its exit code as for any
// lost write.
#ifndef ZORVIK_PLATFORM_BROKEN_PIPE_H
#define ZORVIK_PLATFORM_BROKEN_PIPE_H

#include <signal.h>

namespace platform {

// Takes SIGPIPE out of a mask meant for a new process, when this program
// blocked it for itself: the child gets it as this program got it.
void ReleaseBrokenPipeSignal(sigset_t* mask);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_BROKEN_PIPE_H
