// Signals that stop the run rather than the runner.
#ifndef ZORVIK_OS_STOP_SIGNALS_H
#define ZORVIK_OS_STOP_SIGNALS_H

#include "os/failure.h"

namespace os {

// From here on no signal whose default action would end the runner
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time ones
// and the like; not the faults of its own code) ends it any more: each is
// held back until the next wait, which it ends early (Wake::kStopSignal).
// A signal the runner was started with ignored or blocked is left so; new
// processes get them as the runner got them. Windows has no such signals.
Failure HoldStopSignals();

// The number of the first of those signals to arrive; 0 while none has.
int StopSignal();

}  // namespace os

#endif  // ZORVIK_OS_STOP_SIGNALS_H
