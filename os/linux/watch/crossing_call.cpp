#include "crossing_call.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "listener.h"
#include "monotonic_clock.h"
#include "proc_file.h"
#include "proc_stat.h"
#include "os/run_limits.h"
#include "watch_failure.h"

namespace platform {
namespace {

// How long the child's threads may take to stop, or the caller to do its
// call and stop: a thread in an uninterruptible wait stops only when the
// wait ends.
constexpr int64_t kStopBoundNs = 20000000;

// A thread's state letter, from /proc/PID/task/TID/stat; 'X' once gone.
char StateOf(const MemoryWatch* watch, const char* thread) {
  char path[48];
  snprintf(path, sizeof path, "%s/stat", thread);
  ProcStat stat;
  return ReadProcStat(watch->meter.task_dir_fd, path, &stat) ? stat.state : 'X';
}

bool Stopped(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// Whether every thread of the child but `caller` is stopped, or gone; with
// `any_stopped`, whether any is stopped already.
bool OthersStopped(const MemoryWatch* watch, pid_t caller, bool* any_stopped) {
  bool all = true;
  const bool listed = ForEachThreadBut(watch->meter.task_dir_fd, caller, [&](const char* thread) {
    const char state = StateOf(watch, thread);
    if (any_stopped != nullptr && (state == 'T' || state == 't')) *any_stopped = true;
    if (!Stopped(state)) all = false;
    return false;
  });
  return listed && all;
}

}  // namespace

bool LetCrossingCallGoOn(MemoryWatch* watch, const seccomp_notif& call) {
  const pid_t caller = static_cast<pid_t>(call.pid);
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(caller));
  if (!watch->killable_waits || faccessat(watch->meter.task_dir_fd, name, F_OK, 0) != 0) {
    return false;
  }
  // A child stopped already (by job control, or by itself) must not be let
  // go on here.
  bool any_stopped = false;
  OthersStopped(watch, caller, &any_stopped);
  if (any_stopped || kill(watch->meter.pid, SIGSTOP) != 0) return false;

  int64_t give_up = MonotonicNs() + kStopBoundNs;
  while (!OthersStopped(watch, caller, nullptr) && MonotonicNs() < give_up) sched_yield();
  NoteAnswerFailure(watch->answers->LetGoOn(call));
  give_up = MonotonicNs() + kStopBoundNs;
  while (!Stopped(StateOf(watch, name)) && MonotonicNs() < give_up) sched_yield();

  ReadCommittedMemory(watch, caller);
  // Past the limit, the child stays stopped for the runner to end it.
  if (!Exceeds(PeakAgainstLimit(watch), watch->memory_limit)) kill(watch->meter.pid, SIGCONT);
  return true;
}

}  // namespace platform
