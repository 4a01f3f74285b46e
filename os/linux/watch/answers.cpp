// Answering the child's watched calls: the figure read before each call
// that may lower it, then the call let go on unchanged.
//
// A reading before a call is exact only if nothing else changes the figure
// between the reading and the call's effect. A single thread makes one call
// at a time, but the child's threads (and processes that share its memory)
// make theirs at once: one thread's growth landing after the reading taken
// for another thread's munmap, and before that munmap takes effect, would
// be a peak no reading saw. So every call that changes the figure is
// stopped, raising calls included, and a call from another thread than the
// last one let go on waits, before its reading and its answer, until that
// last call has done its work (see SettleCallUnderWay).
//
// brk is the exception outside a tree: it is let through, and its peak
// found in the kernel's peak of the mappings (mapped_peak.h).
//
// What is left: stack growth by use, which needs no call, can be missed
// between a reading and a lowering call in another thread, by at most what
// the stack limit lets one stack grow; and a call let go on whose thread is
// kept from the CPU for longer than kSettleBoundNs before it takes the lock
// on the child's mappings can be overtaken by another thread's call.
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "calls_under_way.h"
#include "clone_args.h"
#include "crossing_call.h"
#include "listener.h"
#include "memory_filter.h"
#include "memory_watch.h"
#include "meter.h"
#include "proc_file.h"
#include "proc_stat.h"
#include "process_tree.h"
#include "resident_peak.h"
#include "os/run_limits.h"
#include "runner_guard.h"
#include "task_count.h"
#include "watch_failure.h"

namespace platform {
namespace {

// Whether the caller is one of the child's own threads.
bool IsThreadOfChild(const MemoryWatch* watch, pid_t caller) {
  if (caller == watch->meter.pid) return true;
  if (caller <= 0 || watch->meter.task_dir_fd < 0) return false;
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(caller));
  return faccessat(watch->meter.task_dir_fd, name, F_OK, 0) == 0;
}

// Whether the caller of a stopped call is one of the child's threads, or
// else shares its memory all the same (a vfork() child, or clone(CLONE_VM)
// without CLONE_THREAD). Where kcmp() is missing, it is taken to share.
bool SharesMemory(const MemoryWatch* watch, pid_t caller) {
  if (IsThreadOfChild(watch, caller)) return true;
  if (caller <= 0) return false;
  const long same = syscall(SYS_kcmp, watch->meter.pid, caller, KCMP_VM, 0, 0);
  return same == 0 || (same < 0 && errno == ENOSYS);
}

// How much the call can raise the child's figure, as far as the answering
// thread can tell; 0 for growth outside the child's memory, which does not
// count against its limit.
uint64_t GrowthOf(MemoryWatch* watch, const StoppedCall& described, pid_t caller) {
  const bool moves_break = described.is_break && described.address != 0;
  // Pages a call makes appear in thread stacks raise their figure.
  const uint64_t growth = std::max(described.growth, watch->meter.fill_growth);
  if ((growth == 0 && !moves_break) || !SharesMemory(watch, caller)) return 0;
  if (!moves_break) return growth;
  return BreakGrowth(&watch->meter, described.address);
}

// After a call that may take the figure past the limit has been let go on:
// reads the figure again once the call has done its work, so that a breach
// is seen now, with a figure that was read. The runner's own thread does
// this, woken by the answering thread, which goes straight back to the
// child's calls: with the synchronous wake-up the child runs the call on
// the answering thread's CPU, where a re-reading thread would have to wait
// for the child to give the CPU up. Once the figure has moved, the call may
// still be under way (a mapping that mremap() moves counts twice for a
// moment, between its new place mapped and its old one unmapped): the
// figure kept is read once the call is done. One that has not moved within
// the bound is read at the next watched call or sample.
void ReadAfterGrowth(MemoryWatch* watch, uint64_t before) {
  if (!AwaitFigureMove(watch->meter.statm_fd, before / kPageSize)) return;
  WaitForMappingCalls(&watch->meter);
  ReadCommittedMemory(watch);
}

// What a call starts, by its flags. clone3 starts a thread only with
// CLONE_THREAD, which it may claim and then drop: the process is then found
// at its first call, or at the next sample. One whose arguments cannot be
// read fails; it is looked for all the same, as a process with no copy.
Started StartedBy(pid_t caller, const StoppedCall& described, bool* beside_caller) {
  *beside_caller = false;
  if (!described.starts_process) return Started::kNothing;
  uint64_t flags = described.clone_flags;
  if (described.stack_in_memory) {
    CloneArgs arguments = {};
    if (!ReadCloneArgs(caller, described, &arguments)) return Started::kSharer;
    if (arguments.flags & CLONE_THREAD) return Started::kNothing;
    flags = arguments.flags;
  }
  *beside_caller = (flags & CLONE_PARENT) != 0;
  if (!(flags & CLONE_VM)) return Started::kCopy;
  return (flags & CLONE_PARENT) ? Started::kSharerBeside : Started::kSharer;
}

// Under a tree: notes the call for the sum, which is read first when the
// call may lower it (the child's own figure was read just before). Returns
// whether the call's growth, in a process of the tree that is not the
// child, may take the sum past the limit. The child's own figure takes
// part in the sum as read: afresh where the call copies it (fork), or
// where another process's growth is checked while the child's own may
// have grown unread.
bool NoteCallInTree(MemoryWatch* watch, pid_t caller, const StoppedCall& described,
                    bool own_memory) {
  TreeCall context;
  context.started = StartedBy(caller, described, &context.beside_caller);
  context.limit = watch->memory_limit;
  uint64_t& growth_unread = watch->answering.growth_unread;
  const bool copies_child = own_memory && context.started == Started::kCopy;
  const bool checks_other = !own_memory && context.limit != 0 && growth_unread != 0 &&
                            (described.growth != 0 || described.is_break);
  if (copies_child || checks_other) {
    ReadCommittedMemory(watch, caller);
    growth_unread = 0;
  }
  context.root_committed = watch->committed;
  return NoteTreeCall(watch->tree, caller, described, context);
}

// Under a task limit: whether the call may go on. One that creates a task
// past the limit may not; any other call tells that its caller is done
// with its last.
bool WithinTaskLimit(MemoryWatch* watch, pid_t caller, const seccomp_notif& call,
                     const StoppedCall& described) {
  if (!described.creates_task) {
    NoteTaskCaller(watch->tasks, caller);
    return true;
  }
  TaskCall created;
  created.caller = caller;
  created.number = call.data.nr;
  created.flags = described.clone_flags;
  created.flags_known = !described.stack_in_memory;
  CloneArgs arguments = {};
  if (described.stack_in_memory && ReadCloneArgs(caller, described, &arguments)) {
    created.flags = arguments.flags;
    created.flags_known = true;
  }
  return MayCreateTask(watch->tasks, created, watch->tree);
}

// Reads the peak of the child's resident set, through the caller's own
// entry should the main thread have ended (its entry then reads nothing).
void ReadResidentPeakOf(MemoryWatch* watch, pid_t caller) {
  if (caller == watch->meter.pid || !IsThreadOfChild(watch, caller)) {
    ReadResidentPeak(watch->status_fd, &watch->resident_peak);
    return;
  }
  char name[32];
  snprintf(name, sizeof name, "%d/status", static_cast<int>(caller));
  const int fd = OpenProcFileAt(watch->meter.task_dir_fd, name);
  if (fd < 0) return;
  ReadResidentPeak(fd, &watch->resident_peak);
  close(fd);
}

// Before a call that may take mappings away goes on, with brk unstopped:
// what it may take counts against the heap's peak until it is done, and
// one that may lay a mapping in the heap's range, which brk would then
// take away uncounted, ends the floor for this memory (mapped_peak.h).
void NoteCallForMappedPeak(MemoryWatch* watch, pid_t caller, long number,
                            const StoppedCall& described) {
  MappedPeak* peak = &watch->mapped_peak;
  if (described.moves_heap) NoteCallNearHeap(peak, 0, kEverywhere, 0, kEverywhere);
  if (described.peak_slack == 0) return;
  if (described.replaces_memory) {
    // The new memory's heap starts elsewhere. A thread other than the
    // main one that starts a program takes the process's id.
    watch->heap_start = 0;
    NoteCallInFlight(peak, watch->meter.pid, number, described.peak_slack);
    return;
  }
  // Once the floor has ended for this memory, nothing more need be told.
  if (described.changes_mappings && described.touches_end != 0 && !peak->heap_unsure) {
    if (watch->heap_start == 0) {
      char path[32];
      snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(watch->meter.pid));
      watch->heap_start = ReadHeapStart(AT_FDCWD, path);
    }
    // The heap is counted in full unless a call laid something else in
    // it, which this check would have caught: it ends no further than the
    // figure reaches past its start.
    const uint64_t start = watch->heap_start;
    const uint64_t end = start == 0 ? kEverywhere : start + watch->committed_whole + kPageSize;
    NoteCallNearHeap(peak, described.touches_start, described.touches_end, start, end);
  }
  NoteCallInFlight(peak, caller, number, described.peak_slack);
}

}  // namespace

bool AnswerLaunchCall(int listener, const seccomp_notif& call) {
  // Until its execve() the child shares this very process's memory; its
  // program never can.
  const long same = syscall(SYS_kcmp, getpid(), call.pid, KCMP_VM, 0, 0);
  // Where kcmp() is missing, nothing tells the two apart: every call before
  // the launch is done is taken for the launch's.
  if (same != 0 && !(same < 0 && errno == ENOSYS)) return false;
  NoteAnswerFailure(LetCallGoOn(listener, call));
  return true;
}

void AnswerMemoryCall(MemoryWatch* watch, const seccomp_notif& call) {
  const pid_t caller = static_cast<pid_t>(call.pid);
  const bool breaks_unstopped = watch->tree == nullptr;
  if (breaks_unstopped) NoteNextCall(&watch->mapped_peak, caller);
  if (AnswerCallNamingRunner(watch->listener, call, watch->runner)) return;
  const StoppedCall described = DescribeStoppedCall(call.data);
  // Past the task limit, a new task fails as on a machine at its limit.
  if (watch->tasks != nullptr && !WithinTaskLimit(watch, caller, call, described)) {
    RefuseCall(watch->listener, call, EAGAIN);
    return;
  }
  // The child ends with the runner through its death signal: its own
  // threads may not change it, and are told they did. Other processes keep
  // theirs.
  if (described.sets_death_signal) {
    NoteAnswerFailure(IsThreadOfChild(watch, caller) ? watch->answers->AnswerAsDone(call)
                                                      : watch->answers->LetGoOn(call));
    return;
  }

  // Thread stacks: those the call names, makes or may drop pages of.
  const bool own_memory = SharesMemory(watch, caller);
  if (own_memory) NoteStacksOfCall(&watch->meter, caller, described);

  const uint64_t limit = watch->memory_limit;
  const bool lowers = described.changes_mappings && described.may_lower;
  const bool raises = described.changes_mappings && (described.growth != 0 || described.is_break);
  if (lowers || raises) SettleCallsUnderWay(watch, caller, lowers, raises);
  // Read for every caller that may lower the figure: a process that shares
  // the child's memory without being one of its threads lowers the child's
  // figure too, and a reading costs little next to the round trip. Under a
  // limit, read too when the growth let go on since the last reading may
  // have taken the figure past it.
  // The thread stacks whose used pages the call may drop are read first:
  // it may then lower the figure, whatever kind of call it is.
  const bool drops_stack_pages =
      own_memory && ReadStacksBeforeCall(&watch->meter, caller, described);
  // The peak of the resident set lasts only as long as the memory does;
  // its first reading is taken at once, should the child die with no other.
  if (own_memory && (described.ends_memory || watch->resident_peak == 0)) {
    ReadResidentPeakOf(watch, caller);
  }
  uint64_t& growth_unread = watch->answering.growth_unread;
  // With brk unstopped, the heap's peak is read in the mappings' peak
  // before every call that may take mappings away and at the end, so that
  // its floor counts the fewest calls in flight (mapped_peak.h).
  const bool reads_mapped_peak =
      breaks_unstopped && own_memory &&
      (described.peak_slack != 0 || described.ends_memory || described.moves_heap);
  if (reads_mapped_peak) {
    ReadCommittedMemoryAndPeak(watch, caller);
    growth_unread = 0;
  } else if (described.may_lower || drops_stack_pages ||
             Exceeds(watch->committed + growth_unread, limit)) {
    ReadCommittedMemory(watch, caller);
    growth_unread = 0;
  }
  if (reads_mapped_peak) NoteCallForMappedPeak(watch, caller, call.data.nr, described);
  // A new program's memory is not the one just read: a death before it is
  // read has nothing to be bounded by (resident_peak.h).
  if (described.replaces_memory && own_memory) {
    watch->committed_whole = 0;
    watch->resident_shared = 0;
  }
  const bool tree_grows =
      watch->tree != nullptr && NoteCallInTree(watch, caller, described, own_memory);
  if (Exceeds(PeakAgainstLimit(watch), limit)) {
    // The breach is acted on now: until then the call waits, so that the
    // figure the runner reports is the one that showed the breach, not one
    // taken after the child went on.
    std::lock_guard<std::mutex> lock(watch->held_call_lock);
    if (!watch->holding_call) {
      watch->held_call = call;
      watch->holding_call = true;
      return;
    }
  }
  // Under a limit, a call that may take the figure past it is read again
  // once done, by the runner's thread. The figure before it is the last
  // reading and the growth let go on since: read afresh when those
  // together may cross.
  // Under a tree, the others' figures take part of the limit.
  const uint64_t growth = limit != 0 ? GrowthOf(watch, described, caller) : 0;
  bool crosses = false;
  uint64_t before = 0;
  if (growth != 0) {
    before = watch->committed + growth_unread;
    // Under a tree, the others' figures with their growth not read yet:
    // read first where they would take this call past the limit.
    const uint64_t room = limit - std::min(limit, before + std::min(growth, limit));
    const uint64_t others = watch->tree != nullptr ? TreeOthers(watch->tree, room) : 0;
    crosses = growth == kUnknownGrowth || Exceeds(others + before + growth, limit);
    if (crosses && growth_unread != 0) {
      ReadCommittedMemory(watch, caller);
      growth_unread = 0;
      before = watch->committed;
      crosses = growth == kUnknownGrowth || Exceeds(others + before + growth, limit);
    }
    growth_unread = std::min(growth_unread + std::min(growth, limit), 2 * limit);
  }
  if (lowers || raises) AddCallUnderWay(watch, caller, call.data.nr, lowers, raises);
  if (crosses && LetCrossingCallGoOn(watch, call)) return;
  NoteAnswerFailure(watch->answers->LetGoOn(call));
  if (crosses) {
    watch->growth_before = before;
    watch->growth_pending = true;
  }
  if (tree_grows) watch->tree_growth_pending = true;
}

bool ReadPendingGrowth(MemoryWatch* watch) {
  bool read = false;
  if (watch->growth_pending.exchange(false)) {
    ReadAfterGrowth(watch, watch->growth_before);
    if (watch->tree != nullptr) ReadTree(watch->tree, watch->committed);
    read = true;
  }
  if (watch->tree_growth_pending.exchange(false)) {
    ReadTreeAfterGrowth(watch->tree, watch->committed);
    read = true;
  }
  return read;
}

uint64_t PeakAgainstLimit(const MemoryWatch* watch) {
  const uint64_t own = watch->peak_committed;
  return watch->tree != nullptr ? std::max(own, TreePeak(watch->tree)) : own;
}

void LetHeldCallGoOn(MemoryWatch* watch) {
  seccomp_notif call;
  {
    std::lock_guard<std::mutex> lock(watch->held_call_lock);
    if (!watch->holding_call) return;
    watch->holding_call = false;
    call = watch->held_call;
  }
  NoteAnswerFailure(watch->answers->LetGoOn(call));
}

}  // namespace platform
