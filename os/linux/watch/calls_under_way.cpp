#include "calls_under_way.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cpu_turn.h"
#include "meter.h"
#include "memory_watch.h"
#include "monotonic_clock.h"
#include "thread_place.h"

namespace platform {
namespace {

// How much CPU time a thread whose call was let go on, and which runs on,
// may spend before a call from another thread goes on all the same: far
// more than reaching the lock on the child's mappings and doing the call
// takes, or than spinning for that lock before sleeping on it. A thread
// that returned from a call that changed nothing, and runs on, shows
// nothing else. And, as a last resort, the wall time: a thread kept from
// the CPU, or stopped, must not hold the others for ever.
constexpr int64_t kSettleRunNs = 2000000;
constexpr int64_t kSettleWallNs = 50000000;

// Whether a call from another thread than `caller` may come: the child has
// other threads, or calls have come from elsewhere (a process sharing its
// memory). The task folder counts the child's threads in its links.
bool MayHaveOtherCallers(MemoryWatch* watch, pid_t caller) {
  CallsUnderWay& under_way = watch->answering.under_way;
  if (caller != watch->meter.pid) under_way.several_callers = true;
  if (under_way.several_callers) return true;
  struct stat task;
  if (fstat(watch->meter.task_dir_fd, &task) != 0 || task.st_nlink > 3) {
    under_way.several_callers = true;
  }
  return under_way.several_callers;
}

// Returns once the call has been done, or its thread has left it; past the
// bounds, once whatever holds the lock on the mappings has let it go.
void Settle(MemoryWatch* watch, const CallUnderWay& call) {
  int64_t ran_before = -1;
  const int64_t give_up = MonotonicNs() + kSettleWallNs;
  while (!watch->stopping && MonotonicNs() < give_up) {
    const ThreadPlace place =
        PlaceOfThread(watch->meter.task_dir_fd, call.thread, call.number, &watch->received);
    if (place == ThreadPlace::kElsewhere || place == ThreadPlace::kAtNextCall) return;
    MappedPages now;
    if (call.alone && PeekMappedPages(&watch->meter, &now) &&
        (now.mapped != call.mapped || now.committed != call.committed)) {
      return;
    }
    if (place == ThreadPlace::kRunning) {
      const int64_t ran = RunTimeOfThread(watch->meter.task_dir_fd, call.thread);
      if (ran_before < 0) ran_before = ran;
      if (ran >= 0 && ran - ran_before >= kSettleRunNs) break;
    }
    // Lets that thread run here first, if it waits for this CPU.
    LetWaitingThreadRun();
  }
  WaitForMappingCalls(&watch->meter);
}

}  // namespace

void SettleCallsUnderWay(MemoryWatch* watch, pid_t caller, bool lowers, bool raises) {
  CallsUnderWay& under_way = watch->answering.under_way;
  int kept = 0;
  for (int i = 0; i < under_way.count; ++i) {
    const CallUnderWay& call = under_way.calls[i];
    // A thread makes its next call only once its last is done.
    if (call.thread == caller) continue;
    if ((call.lowers && raises) || (call.raises && lowers)) {
      Settle(watch, call);
      continue;
    }
    under_way.calls[kept++] = call;
  }
  // A change seen now may be one of those just dropped, landed late.
  if (kept != under_way.count) {
    for (int i = 0; i < kept; ++i) under_way.calls[i].alone = false;
  }
  under_way.count = kept;
}

void AddCallUnderWay(MemoryWatch* watch, pid_t caller, long number, bool lowers, bool raises) {
  CallsUnderWay& under_way = watch->answering.under_way;
  // Where no other thread makes calls, none can be reordered with this.
  if (!MayHaveOtherCallers(watch, caller)) return;
  if (under_way.count == CallsUnderWay::kMost) {
    Settle(watch, under_way.calls[0]);
    --under_way.count;
    memmove(&under_way.calls[0], &under_way.calls[1], under_way.count * sizeof(CallUnderWay));
  }
  for (int i = 0; i < under_way.count; ++i) under_way.calls[i].alone = false;
  CallUnderWay& call = under_way.calls[under_way.count];
  call.thread = caller;
  call.number = number;
  call.lowers = lowers;
  call.raises = raises;
  MappedPages now;
  call.alone = under_way.count == 0 && PeekMappedPages(&watch->meter, &now);
  call.mapped = now.mapped;
  call.committed = now.committed;
  ++under_way.count;
}

}  // namespace platform
