/*
 * Delivers SIGCHLD and the CPU timer's real-time signal through a non-blocking signalfd instead of
 * handlers. OpenWaitSignals first blocks both, which a signalfd needs to receive them, then
 * TakeWaitSignals drains what arrived.
 */
#include "wait_signals.h"

#include <errno.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {
namespace {

sigset_t WaitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, CpuTimerSignal());
  return set;
}

}  // namespace

int CpuTimerSignal() { return SIGRTMIN + 1; }

bool BlockWaitSignals() {
  static bool blocked = false;
  if (blocked) return true;
  const sigset_t set = WaitSignalSet();
  const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    // pthread_sigmask() returns its error instead of setting errno, so it is copied there for the
    // caller.
    errno = error;
    return false;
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
  // Drains eight at a time until read() fails with EAGAIN; any signal but SIGCHLD counts as the
  // timer.
  while ((n = read(fd, info, sizeof info)) > 0) {
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
      if (static_cast<int>(info[i].ssi_signo) == SIGCHLD) taken.child_changed = true;
      else taken.cpu_timer = true;
    }
  }
  return taken;
}

void UnblockWaitSignals(sigset_t* mask) {
  sigdelset(mask, SIGCHLD);
  sigdelset(mask, CpuTimerSignal());
}

}  // namespace platform
