// HoldStopSignals and StopSignal: every signal whose default action would
// end this program, but for the faults of its own code, ends the run
// instead, as SIGTERM does. They are blocked for the runner's whole life
// except inside its waits, where ppoll() lets them in and one ends the
// wait. A signal that comes at any other moment (while the child is
// created, while the report is written) stays pending until the next wait
// or until StopSignal takes it, so none is lost and none interrupts a
// write.
//
// Two real-time signals this program also sends itself: the CPU timer's,
// which stays blocked and is read in the wait through a descriptor
// (wait_signals.h), and the one that interrupts the answering thread's
// receive. Each is a stop signal only when it was not this program's own.
#include "signals.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "os/stop_signals.h"
#include "wait_signals.h"
#include "watch/notification_thread.h"

namespace {

// Ends this program by default, and only comes from outside it (or from a
// timer or limit it would set itself, which it does not). Not the faults
// of its own code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS,
// SIGABRT): a real crash must stay one. Nor SIGPIPE and SIGXFSZ, which its
// own writes raise: the write fails instead (broken_pipe.h, and below).
// The real-time signals from SIGRTMIN on are added to these; those below
// it the C library keeps for itself.
constexpr int kNamedStopSignals[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT,
};

std::atomic<int> received{0};  // the first stop signal, 0 until one came
static_assert(std::atomic<int>::is_always_lock_free, "used in signal handlers");
sigset_t caught;  // held back, and taken in by a handler inside the waits
sigset_t held;    // `caught` and the CPU timer's signal, if held at all
bool holding = false;
int wake_fd = -1;  // eventfd: readable once a stop signal is recorded

platform::ChangedAction changed[NSIG];
size_t changed_count = 0;

// Records the action found for `sig` before it is first changed.
void RememberFound(int sig, const struct sigaction& found) {
  for (size_t i = 0; i < changed_count; ++i) {
    if (changed[i].sig == sig) return;
  }
  changed[changed_count++] = {sig, found};
}

void Remember(int sig) {
  int none = 0;
  received.compare_exchange_strong(none, sig);
}

void Caught(int sig, siginfo_t* info, void*) {
  if (!platform::SentByThisProgram(*info)) Remember(sig);
}

// The signals that would end this program, real-time ones included.
sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kNamedStopSignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// SIGXFSZ, ignored from start-up, before the first write: a write past the
// file size limit (RLIMIT_FSIZE) then fails with EFBIG, which the runner
// turns into its exit code as for any lost write, rather than ending it. Left
// as found when ignored or blocked already; a child gets it as found.
struct OversizeWriteIgnored {
  OversizeWriteIgnored() {
    struct sigaction found;
    sigset_t current;
    if (sigaction(SIGXFSZ, nullptr, &found) != 0 || found.sa_handler != SIG_DFL ||
        sigprocmask(SIG_BLOCK, nullptr, &current) != 0 || sigismember(&current, SIGXFSZ)) {
      return;
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, nullptr) == 0) RememberFound(SIGXFSZ, found);
  }
} oversize_write_ignored;

}  // namespace

// A signal that this program was started with ignored (nohup ignores
// SIGHUP; a shell ignores SIGINT in background jobs) or blocked is left as
// it is, for the child to inherit likewise.
os::Failure os::HoldStopSignals() {
  if (holding) return Failure();
  sigset_t current;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) {
    return Failed("HoldStopSignals", errno);
  }
  const int timer_signal = platform::CpuTimerSignal();
  const sigset_t stop_signals = StopSignalSet();
  sigemptyset(&caught);
  sigemptyset(&held);
  struct sigaction found[NSIG];
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!sigismember(&stop_signals, sig)) continue;
    if (sigaction(sig, nullptr, &found[sig]) != 0) return Failed("HoldStopSignals", errno);
    if (found[sig].sa_handler == SIG_IGN || sigismember(&current, sig)) continue;
    sigaddset(&held, sig);
    if (sig != timer_signal) sigaddset(&caught, sig);
  }
  // The answering thread will put its handler there whatever is found.
  RememberFound(platform::AnsweringThreadSignal(), found[platform::AnsweringThreadSignal()]);
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return Failed("HoldStopSignals", errno);
  // Blocked before the handlers are in place, so that none runs outside a
  // wait.
  const int error = pthread_sigmask(SIG_BLOCK, &held, nullptr);
  if (error != 0) return Failed("HoldStopSignals", error);
  holding = true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!sigismember(&caught, sig)) continue;
    struct sigaction action = {};
    action.sa_sigaction = Caught;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = caught;
    if (sigaction(sig, &action, nullptr) != 0) return Failed("HoldStopSignals", errno);
    RememberFound(sig, found[sig]);
  }
  return Failure();
}

// One that is pending is taken here rather than at the next wait, so that
// the answer never changes once given.
int os::StopSignal() {
  if (received == 0 && holding) {
    const timespec now = {0, 0};
    siginfo_t info;
    int sig;
    while (received == 0 && (sig = sigtimedwait(&caught, &info, &now)) > 0) {
      if (!platform::SentByThisProgram(info)) Remember(sig);
    }
    if (received == 0 && sigismember(&held, platform::CpuTimerSignal())) {
      const int outside = platform::TakeTimerSignalOutsideWait();
      if (outside != 0) Remember(outside);
    }
  }
  return received;
}

namespace platform {

const sigset_t* MaskForWait(sigset_t* mask) {
  if (!holding || pthread_sigmask(SIG_BLOCK, nullptr, mask) != 0) return nullptr;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&caught, sig)) sigdelset(mask, sig);
  }
  return mask;
}

bool StopSignalArrived() { return received != 0; }

int StopSignalDescriptor() { return wake_fd; }

void RecordStopSignal(int sig) {
  if (!holding || sig <= 0 || sig >= NSIG || !sigismember(&held, sig)) return;
  Remember(sig);
  const uint64_t one = 1;
  // Fails only when the counter is already set: the wait is woken.
  if (write(wake_fd, &one, sizeof one) < 0) {
  }
}

bool SentByThisProgram(const siginfo_t& info) {
  return info.si_code == SI_TKILL && info.si_pid == getpid();
}

void ReleaseStopSignals(sigset_t* mask) {
  if (!holding) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&held, sig)) sigdelset(mask, sig);
  }
}

void RememberChangedAction(int sig, const struct sigaction& found) { RememberFound(sig, found); }

const ChangedAction* ChangedActions(size_t* count) {
  *count = changed_count;
  return changed;
}

void ForgetStopSignals() {
  for (size_t i = 0; i < changed_count; ++i) sigaction(changed[i].sig, &changed[i].found, nullptr);
  if (!holding) return;
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  holding = false;
}

}  // namespace platform
