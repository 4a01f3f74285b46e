// HoldStopSignals and StopSignal: SIGINT, SIGTERM and SIGHUP are blocked
// for the runner's whole life except inside its waits, where ppoll() lets
// them in and one ends the wait. A signal that comes at any other moment
// (while the child is created, while the report is written) stays pending
// until the next wait or until StopSignal takes it, so none is lost and
// none interrupts a write.
#include "signals.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "kernel_object.h"
#include "windows_api.h"

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t received = 0;  // the first stop signal, 0 until one came
sigset_t held;                       // the stop signals held back
bool holding = false;

void Remember(int sig) {
  if (received == 0) received = sig;
}

}  // namespace

// A signal that this program was started with ignored (nohup ignores
// SIGHUP; a shell ignores SIGINT in background jobs) or blocked is left as
// it is, for the child to inherit likewise.
BOOL HoldStopSignals(void) {
  if (holding) return TRUE;
  sigset_t current;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  sigemptyset(&held);
  for (const int sig : kStopSignals) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    if (action.sa_handler != SIG_IGN && !sigismember(&current, sig)) sigaddset(&held, sig);
  }
  // Blocked before the handler is in place, so that it never runs outside
  // a wait.
  const int error = pthread_sigmask(SIG_BLOCK, &held, nullptr);
  if (error != 0) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  holding = true;
  for (const int sig : kStopSignals) {
    if (!sigismember(&held, sig)) continue;
    struct sigaction action = {};
    action.sa_handler = Remember;
    action.sa_mask = held;
    if (sigaction(sig, &action, nullptr) != 0) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
  }
  return TRUE;
}

// One that is pending is taken here rather than at the next wait, so that
// the answer never changes once given.
int StopSignal(void) {
  if (received == 0 && holding) {
    const timespec now = {0, 0};
    const int sig = sigtimedwait(&held, nullptr, &now);
    if (sig > 0) Remember(sig);
  }
  return received;
}

namespace platform {

const sigset_t* MaskForWait(sigset_t* mask) {
  if (!holding || pthread_sigmask(SIG_BLOCK, nullptr, mask) != 0) return nullptr;
  ReleaseStopSignals(mask);
  return mask;
}

bool StopSignalArrived() { return received != 0; }

void ReleaseStopSignals(sigset_t* mask) {
  if (!holding) return;
  for (const int sig : kStopSignals) {
    if (sigismember(&held, sig)) sigdelset(mask, sig);
  }
}

void ForgetStopSignals() {
  if (!holding) return;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  for (const int sig : kStopSignals) {
    if (sigismember(&held, sig)) sigaction(sig, &action, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  holding = false;
}

}  // namespace platform
