// The signals that would end this program by their default action, held
// back so that they end a run with its report rather than the program. See
// os/stop_signals.h.
#ifndef ZORVIK_PLATFORM_SIGNALS_H
#define ZORVIK_PLATFORM_SIGNALS_H

#include <signal.h>
#include <stddef.h>

namespace platform {

// The mask for a wait during which a held stop signal may arrive: the
// calling thread's mask without them, in *mask. Null when none is held, so
// that the wait keeps the mask as it is.
const sigset_t* MaskForWait(sigset_t* mask);

// Whether a stop signal has been received.
bool StopSignalArrived();

// A descriptor that becomes readable once RecordStopSignal has recorded a
// stop signal, for a wait to end on it; -1 when none is held.
int StopSignalDescriptor();

// Records `sig`, sent from outside, as a stop signal, and ends the runner's
// wait, from whichever thread it is called: for a handler of a signal this
// program also sends itself (the CPU timer's, SIGRTMIN+1; the one that
// interrupts the answering thread, SIGRTMIN+2), which tells its own from
// one sent from outside. Does nothing for a signal this program was started
// with ignored or blocked. Async-signal-safe.
void RecordStopSignal(int sig);

// Whether a signal was sent by this program to one of its own threads
// (tgkill() from its own pid): those are never stop signals.
// Async-signal-safe.
bool SentByThisProgram(const siginfo_t& info);

// Takes the held stop signals out of a mask meant for a new process, which
// gets them as this program itself got them.
void ReleaseStopSignals(sigset_t* mask);

// A signal action this program changed for its own sake, and the action it
// found there.
struct ChangedAction {
  int sig;
  struct sigaction found;
};

// Records the action found for `sig` before this program changes it for
// its own sake outside this file, for a process started from it to get back.
void RememberChangedAction(int sig, const struct sigaction& found);

// Every action this program changed for itself: the handlers of the stop
// signals, SIGXFSZ ignored, SIGCHLD when it was found ignored, and the
// signal that interrupts the answering thread, on which that thread puts a
// handler whatever it found. A process
// started from this one puts each back as it was found. In static storage:
// safe to walk in a child that shares this program's memory before its
// execve().
const ChangedAction* ChangedActions(size_t* count);

// In a process forked from this one that does not run the runner: the
// changed actions are put back and the held stop signals let in, so that
// they act as they would have without it.
void ForgetStopSignals();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_SIGNALS_H
