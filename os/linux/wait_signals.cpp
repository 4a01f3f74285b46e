/*
 * Blocks SIGCHLD and the CPU timer's signal once, in the calling thread, and remembers which of
 * the two it newly blocked, so that a new child's mask can be given back only those. A
 * non-blocking signalfd then reports both, and each read drains it. Outside a wait, a zero-timeout
 * sigtimedwait takes pending timer signals: a firing by the timer is kept in a flag that the next
 * wait consumes, and one sent from outside is returned.
 */
#include "wait_signals.h"

#include <errno.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace platform {
namespace {

sigset_t WaitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, CpuTimerSignal());
  return set;
}

// Holds only the signals that were unblocked before, so a signal the runner was started with
// blocked stays blocked in its children.
sigset_t blocked_here;  // the wait's signals that BlockWaitSignals blocked
bool timer_fired_unwatched = false;

}  // namespace

int CpuTimerSignal() { return SIGRTMIN + 1; }

bool BlockWaitSignals() {
  static bool blocked = false;
  if (blocked) return true;
  sigset_t before;
  const sigset_t set = WaitSignalSet();
  // pthread_sigmask returns its error instead of setting errno.
  const int error = pthread_sigmask(SIG_BLOCK, &set, &before);
  if (error != 0) {
    errno = error;
    return false;
  }
  sigemptyset(&blocked_here);
  for (const int sig : {SIGCHLD, CpuTimerSignal()}) {
    if (!sigismember(&before, sig)) sigaddset(&blocked_here, sig);
  }
  blocked = true;
  return true;
}

int OpenWaitSignals() {
  if (!BlockWaitSignals()) return -1;
  const sigset_t set = WaitSignalSet();
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

WaitSignals TakeWaitSignals(int fd) {
  WaitSignals taken;
  signalfd_siginfo info[8];
  ssize_t n;
  // The descriptor is non-blocking, so the loop ends with -1 (EAGAIN) once it is drained; each
  // read yields whole signalfd_siginfo records.
  while ((n = read(fd, info, sizeof info)) > 0) {
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
      const int sig = static_cast<int>(info[i].ssi_signo);
      if (sig == SIGCHLD) {
        taken.child_changed = true;
      } else if (info[i].ssi_code == SI_TIMER) {
        taken.cpu_timer = true;
      } else if (taken.from_outside == 0) {
        taken.from_outside = sig;
      }
    }
  }
  return taken;
}

int TakeTimerSignalOutsideWait() {
  sigset_t timer;
  sigemptyset(&timer);
  sigaddset(&timer, CpuTimerSignal());
  const timespec now = {0, 0};
  siginfo_t info;
  // A zero timeout polls without waiting, and the result is -1 once nothing is pending.
  while (sigtimedwait(&timer, &info, &now) > 0) {
    if (info.si_code != SI_TIMER) return info.si_signo;
    timer_fired_unwatched = true;
  }
  return 0;
}

bool TakeKeptTimerFiring() {
  const bool fired = timer_fired_unwatched;
  timer_fired_unwatched = false;
  return fired;
}

void UnblockWaitSignals(sigset_t* mask) {
  for (const int sig : {SIGCHLD, CpuTimerSignal()}) {
    if (sigismember(&blocked_here, sig)) sigdelset(mask, sig);
  }
}

}  // namespace platform
