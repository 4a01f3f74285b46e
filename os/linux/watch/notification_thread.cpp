#include "notification_thread.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "launch.h"
#include "listener.h"
#include "memory_watch.h"
#include "received_calls.h"
#include "os/run_limits.h"
#include "watch_failure.h"

namespace platform {

// Two threads, so that one waits in the receive while the other answers
// (received_calls.h).
constexpr int kAnsweringThreads = 2;

struct NotificationThread;

// What each answering thread is handed at its start.
struct ThreadStart {
  NotificationThread* self;
  bool takes_listener;
};

struct NotificationThread {
  MemoryWatch* watch;
  MemoryWatchRequest* request;  // until the listener is received
  pthread_t threads[kAnsweringThreads];
  ThreadStart starts[kAnsweringThreads];
  int started = 0;
  int breach_fd = -1;  // eventfd; -1 without a memory limit
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};

  // The launch, as the thread and the runner's creating thread see it.
  std::mutex lock;
  std::condition_variable changed;
  bool listener_known = false;  // received, or known not to come
  int listener_error = 0;       // why none came, when the child sent one
  std::atomic<bool> launched{false};  // see LaunchDone
  bool prompt = false;  // see AnswerAsPromptlyAsRunner
};

namespace {

int StopSignal() { return AnsweringThreadSignal(); }

// The thread's stack: its deepest call (a reading of the tree, of thread
// stacks, of mappings) uses some tens of KiB. Not the 8 MiB a thread gets
// by default, which a run maps and unmaps for nothing.
constexpr size_t kAnsweringStackSize = 256 * 1024;

// Where the signal goes when someone else sent it: the runner takes it as a
// request to stop, like any other signal that would end it.
void (*from_outside)(int) = nullptr;

// Delivered to a handler installed without SA_RESTART, the receive fails
// with EINTR; that is all this program's own signal is for.
void Interrupted(int sig, siginfo_t* info, void*) {
  if (info->si_code == SI_TKILL && info->si_pid == getpid()) return;
  if (from_outside != nullptr) from_outside(sig);
}

// The C library gives each thread that allocates an arena of its own: a
// 64 MiB reservation mapped, trimmed and opened, and its first pages
// touched, for each answering thread of every run, for the few small
// blocks they ever hold. They take turns at the answering and the runner's
// own thread allocates little while they run, so all share the first.
void KeepOneMallocArena() { mallopt(M_ARENA_MAX, 1); }

bool InstallStopHandler(void (*outside)(int)) {
  static bool installed = false;
  if (installed) return true;
  from_outside = outside;
  struct sigaction action = {};
  action.sa_sigaction = Interrupted;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(StopSignal(), &action, nullptr) != 0) return false;
  installed = true;
  return true;
}

// Whether nothing uses the filter any more: the child and everything it
// started have ended, and the receive would fail at once for ever.
bool ListenerUnused(int listener) {
  pollfd users = {listener, POLLIN, 0};
  return poll(&users, 1, 0) > 0 && (users.revents & POLLHUP);
}

// Receives the listener from the child being created and tells the runner.
// Returns it, or -1 when there is none to answer.
int TakeListener(NotificationThread* self) {
  int listener = -1;
  int error = 0;
  for (;;) {
    listener = ReceiveListener(self->request);
    error = listener < 0 ? errno : 0;
    if (error != EINTR || self->stop) break;
  }
  if (listener >= 0) AskForSynchronousWakeUps(listener);
  std::lock_guard<std::mutex> hold(self->lock);
  self->watch->listener = listener;
  // Written by the child before it sent the listener.
  self->watch->killable_waits = self->request->killable_waits;
  self->listener_known = true;
  self->listener_error = error;
  self->changed.notify_all();
  return listener;
}

// Whether the call, which came before the launch was done, is to be
// answered as the child's program's: the launch's own is answered here at
// once; a call of the child's program waits for the runner to have made
// the child's files ready, and goes on unread if the runner stops the
// thread instead.
bool AwaitLaunch(NotificationThread* self, int listener, const seccomp_notif& call) {
  if (AnswerLaunchCall(listener, call)) return false;
  std::unique_lock<std::mutex> hold(self->lock);
  self->changed.wait(hold, [self] { return self->launched || self->stop; });
  if (self->launched) return true;
  NoteAnswerFailure(LetCallGoOn(listener, call));
  return false;
}

// The listener, for the thread that does not receive it itself: once the
// first has, or knows none comes.
int AwaitTakenListener(NotificationThread* self) {
  std::unique_lock<std::mutex> hold(self->lock);
  self->changed.wait(hold, [self] { return self->listener_known || self->stop; });
  return self->listener_known && self->listener_error == 0 ? self->watch->listener : -1;
}

// Answers the queued calls, one at a time, until none is left.
void AnswerQueue(NotificationThread* self, int listener) {
  MemoryWatch* watch = self->watch;
  const uint64_t limit = watch->memory_limit;
  seccomp_notif call;
  while (TakeReceivedCall(&watch->received, &call)) {
    if (!self->launched && !AwaitLaunch(self, listener, call)) continue;
    AnswerMemoryCall(watch, call);
    // The runner's thread acts on a breach, and reads the figure again
    // after a call that may have made one.
    if (self->breach_fd >= 0 && (Exceeds(PeakAgainstLimit(watch), limit) ||
                                watch->growth_pending || watch->tree_growth_pending)) {
      const uint64_t one = 1;
      // Fails only when the counter is already set: the wait is woken.
      if (write(self->breach_fd, &one, sizeof one) < 0) {
      }
    }
  }
}

void* AnswerCalls(void* argument) {
  const ThreadStart start = *static_cast<const ThreadStart*>(argument);
  NotificationThread* self = start.self;
  // Everything but the stop signal stays blocked here, so that signals
  // meant for the runner (its child's SIGCHLD, the CPU timer's) reach the
  // runner's own thread.
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, StopSignal());
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  const int listener = start.takes_listener ? TakeListener(self) : AwaitTakenListener(self);
  while (listener >= 0 && !self->stop) {
    seccomp_notif call;
    if (ReceiveCall(listener, &call)) {
      // Back to the receive at once when the other thread answers.
      if (QueueReceivedCall(&self->watch->received, call)) AnswerQueue(self, listener);
    } else if (errno != EINTR && ListenerUnused(listener)) {
      break;  // nothing left to answer
    }
    // Otherwise a signal, or a caller interrupted before its call was
    // taken (it will make the call again): the thread must go on, or the
    // child's next watched call would wait for ever.
  }
  ++self->finished;
  return nullptr;
}

}  // namespace

int AnsweringThreadSignal() { return SIGRTMIN + 2; }

bool StartNotificationThread(MemoryWatch* watch, MemoryWatchRequest* request,
                             void (*from_outside)(int)) {
  if (request->runner_end < 0 || watch->notifications != nullptr) return true;
  if (!InstallStopHandler(from_outside)) return false;
  KeepOneMallocArena();
  auto* self = new NotificationThread;
  self->watch = watch;
  self->request = request;
  if (watch->memory_limit != 0) {
    self->breach_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->breach_fd < 0) {
      delete self;
      return false;
    }
  }
  // Started with every signal blocked, so that none meant for the runner
  // can land on it before it sets its own mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kAnsweringStackSize);
  int error = 0;
  for (int n = 0; n < kAnsweringThreads && error == 0; ++n) {
    self->starts[n] = {self, n == 0};
    error = pthread_create(&self->threads[n], &attributes, AnswerCalls, &self->starts[n]);
    if (error == 0) ++self->started;
  }
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  watch->notifications = self;
  if (error != 0) {
    StopNotificationThread(watch);
    errno = error;
    return false;
  }
  return true;
}

bool AwaitListener(MemoryWatch* watch) {
  NotificationThread* self = watch->notifications;
  if (self == nullptr) return true;
  std::unique_lock<std::mutex> hold(self->lock);
  self->changed.wait(hold, [self] { return self->listener_known; });
  self->request = nullptr;
  if (self->listener_error == 0) return true;
  errno = self->listener_error;
  return false;
}

void LaunchDone(MemoryWatch* watch) {
  NotificationThread* self = watch->notifications;
  if (self == nullptr) return;
  std::lock_guard<std::mutex> hold(self->lock);
  self->launched = true;
  self->changed.notify_all();
}

int MemoryBreachDescriptor(const MemoryWatch* watch) {
  return watch->notifications != nullptr ? watch->notifications->breach_fd : -1;
}

void AnswerAsPromptlyAsRunner(MemoryWatch* watch) {
  NotificationThread* self = watch->notifications;
  int policy;
  sched_param param;
  if (self == nullptr || self->prompt) return;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  self->prompt = true;
  // A thread that has ended is not joined before StopNotificationThread:
  // its handle still names it, and the call fails.
  for (int n = 0; n < self->started; ++n) pthread_setschedparam(self->threads[n], policy, &param);
}

void StopNotificationThread(MemoryWatch* watch) {
  NotificationThread* self = watch->notifications;
  if (self == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(self->lock);
    self->stop = true;
    watch->stopping = true;
    self->changed.notify_all();
  }
  // The signal can come just before the thread enters the receive, where it
  // would then wait on: it is sent again until the thread has seen the flag.
  // The first thread, should it stop before the listener is known, lets
  // the other know none comes.
  while (self->finished < self->started) {
    for (int n = 0; n < self->started; ++n) pthread_kill(self->threads[n], StopSignal());
    // They are usually out within microseconds, on other CPUs.
    for (int turn = 0; turn < 100 && self->finished < self->started; ++turn) sched_yield();
    if (self->finished == self->started) break;
    const timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  for (int n = 0; n < self->started; ++n) pthread_join(self->threads[n], nullptr);
  if (self->breach_fd >= 0) close(self->breach_fd);
  delete self;
  watch->notifications = nullptr;
  watch->stopping = false;
}

}  // namespace platform
