// The signals that ask this program to stop (SIGINT, SIGTERM, SIGHUP), held
// back so that they end a run with its report rather than the program. See
// HoldStopSignals in windows_api.h.
#ifndef ZORVIK_PLATFORM_SIGNALS_H
#define ZORVIK_PLATFORM_SIGNALS_H

#include <signal.h>

namespace platform {

// The mask for a wait during which a held stop signal may arrive: the
// calling thread's mask without them, in *mask. Null when none is held, so
// that the wait keeps the mask as it is.
const sigset_t* MaskForWait(sigset_t* mask);

// Whether a stop signal has been received.
bool StopSignalArrived();

// Takes the held stop signals out of a mask meant for a new process, which
// gets them as this program itself got them.
void ReleaseStopSignals(sigset_t* mask);

// In a process forked from this one that does not run the runner: the held
// stop signals act as they would have without it.
void ForgetStopSignals();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_SIGNALS_H
