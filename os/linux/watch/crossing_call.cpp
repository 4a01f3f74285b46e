#include "crossing_call.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cpu_turn.h"
#include "listener.h"
#include "monotonic_clock.h"
#include "proc_file.h"
#include "proc_stat.h"
#include "received_calls.h"
#include "os/run_limits.h"
#include "watch_failure.h"

namespace platform {
namespace {

// How long the child's threads may take to stop, or the caller to do its
// call and stop: a thread in an uninterruptible wait stops only when the
// wait ends.
constexpr int64_t kStopBoundNs = 20000000;
constexpr int64_t kFillBoundNs = 2000000000;

// A thread's state letter, from /proc/PID/task/TID/stat; 'X' once gone.
char StateOf(const MemoryWatch* watch, const char* thread) {
  char path[48];
  snprintf(path, sizeof path, "%s/stat", thread);
  ProcStat stat;
  return ReadProcStat(watch->meter.task_dir_fd, path, &stat) ? stat.state : 'X';
}

bool Stopped(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// Whether every thread of the child but `caller` is stopped, gone, or held
// at a call received and not yet answered (which it cannot leave until
// answered, nor stop in); with `group_stopped`, whether any is in a group
// stop already ('T': SIGSTOP and the like; a thread a tracer holds shows
// 't', and SIGCONT does not resume it).
bool OthersStopped(MemoryWatch* watch, pid_t caller, bool* group_stopped) {
  bool all = true;
  const bool listed = ForEachThreadBut(watch->meter.task_dir_fd, caller, [&](const char* thread) {
    const char state = StateOf(watch, thread);
    if (group_stopped != nullptr && state == 'T') *group_stopped = true;
    if (!Stopped(state) && !HasReceivedCallOf(&watch->received, atoi(thread))) all = false;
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
  // A child in a group stop already (job control, or its own SIGSTOP)
  // must not be let go on here; the caller stops with it on its way back
  // from the call all the same. Threads a tracer holds stay held whatever
  // is sent.
  bool group_stopped = false;
  OthersStopped(watch, caller, &group_stopped);
  if (!group_stopped && kill(watch->meter.pid, SIGSTOP) != 0) return false;

  int64_t give_up = MonotonicNs() + kStopBoundNs;
  while (!OthersStopped(watch, caller, nullptr) && MonotonicNs() < give_up) LetWaitingThreadRun();
  NoteAnswerFailure(watch->answers->LetGoOn(call));
  give_up = MonotonicNs() + kStopBoundNs;
  // A call that fills a thread stack's pages takes as long as they take to
  // fill (about 0.3 s for each GB): waited for as long as it runs, up to a
  // bound, but not once it sleeps (it may wait on a thread stopped here).
  const int64_t fill_give_up = MonotonicNs() + kFillBoundNs;
  const bool fills = watch->meter.fill_growth != 0;
  for (char state; !Stopped(state = StateOf(watch, name));) {
    const int64_t now = MonotonicNs();
    if (now >= give_up && (!fills || now >= fill_give_up || state == 'S')) break;
    LetWaitingThreadRun();
  }

  ReadCommittedMemory(watch, caller);
  // Past the limit, the child stays stopped for the runner to end it.
  if (!group_stopped && !Exceeds(PeakAgainstLimit(watch), watch->memory_limit)) {
    kill(watch->meter.pid, SIGCONT);
  }
  return true;
}

}  // namespace platform
