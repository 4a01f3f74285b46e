// The seccomp filter of the memory watch, and what the runner needs to know
// about a call it stopped.
//
// The committed figure (data + stack, field 6 of /proc/PID/statm) changes
// only through a few calls: it falls through munmap, mremap, brk, mprotect
// taking write access away, a mapping laid over another (mmap with
// MAP_FIXED, shmat with SHM_REMAP), execve and the process's end (exit,
// exit_group, or a signal it sends itself); it rises through brk, a private
// writable mapping, mprotect giving write access, mremap and shadow stacks.
// The filter stops every one of them, in every ABI the machine runs, but
// brk outside a tree (its peak is read from the kernel's peak of the
// mappings, mapped_peak.h, which needs shmdt and PR_SET_MM stopped too),
// and lets through the forms that change nothing: a mapping that does not
// count and replaces nothing, brk(0), shmat without SHM_REMAP. Thread
// stacks count by the pages they use (thread_stacks.h): the calls that
// create a thread in the caller's memory, and those that drop used pages
// (madvise with advice that drops them, userfaultfd's move), are stopped
// too. And the one call by which a process clears its death signal;
// where a limit over the child's whole tree must see each process start at
// its call, every call that starts a process; and every call that names
// the runner (runner_guard.h).
#ifndef ZORVIK_PLATFORM_WATCH_MEMORY_FILTER_H
#define ZORVIK_PLATFORM_WATCH_MEMORY_FILTER_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>

namespace platform {

struct RunnerIds;

// Room for the filter in memory the child reads before its program starts.
constexpr size_t kMemoryFilterCapacity = 1024;

// Writes the filter to out, guarding `runner`; `process_starts` stops every
// call that starts a process too (fork, vfork, clone of a process), which
// a tree's memory, task or CPU time limit checks at the call
// (process_tree.h, task_count.h); `holds_break` stops brk too, which a
// tree's sum needs (see mapped_peak.h for why it is let through
// elsewhere). Fails (a fault of this program) when it does not fit or a
// jump is beyond the kernel's reach.
bool BuildMemoryFilter(sock_filter* out, size_t capacity, size_t* length,
                       const RunnerIds& runner, bool process_starts = false,
                       bool holds_break = false);

// What a stopped call can do to the figure.
struct StoppedCall {
  // It may lower the figure (or end the program): read it first.
  bool may_lower = true;
  // It changes the child's mappings, holding the lock on them meanwhile.
  bool changes_mappings = true;
  // The most it can raise the figure by, in bytes; 0 when it cannot.
  uint64_t growth = 0;
  bool is_break = false;  // brk: `address` is the break it asks for
  uint64_t address = 0;
  // How far the call can lower the mapped pages the figure does not count
  // (files, shared memory, mappings without write access), or the thread
  // stacks' pages (which count by use), in bytes: how far, once it is
  // done, the kernel's peak of the mappings may overstate the figure
  // before it (mapped_peak.h). kUnknownGrowth when it cannot be told.
  uint64_t peak_slack = 0;
  // prctl(PR_SET_MM, ...): the heap's bounds may move, and brk then unmap
  // from anywhere.
  bool moves_heap = false;
  // prctl(PR_SET_PDEATHSIG, ...): the caller would change its death signal.
  bool sets_death_signal = false;
  // It may end the caller's memory: exit, exit_group, execve, execveat;
  // which of them it is.
  bool ends_memory = false;
  bool exits_thread = false, exits_group = false, replaces_memory = false;
  // It may take mappings away (not only change them): munmap, a fixed mmap,
  // mremap, shmat with SHM_REMAP, io_destroy, brk.
  bool unmaps = false;
  // The part of the caller's memory whose used pages the call may drop, or
  // whose mappings it may change: [touches_start, touches_end); all of it
  // when touches_end is kEverywhere, none when both are 0.
  uint64_t touches_start = 0, touches_end = 0;
  // clone or clone3 sharing the caller's memory: the new thread's stack is
  // named by `stack` and `stack_size` (clone: its top, size 0), or by the
  // clone_args at `stack` (clone3: the struct's address, size its size).
  bool names_stack = false;
  bool stack_in_memory = false;
  // fork, vfork, clone without CLONE_THREAD; clone3, whose flags are in
  // the caller's memory, may.
  bool starts_process = false;
  // fork, vfork, clone, clone3: a new task, with these flags (clone3's are
  // in the caller's memory, at `stack`).
  bool creates_task = false;
  uint64_t clone_flags = 0;
  // mmap with MAP_STACK, anywhere: a thread's stack of this many bytes; 0
  // for any other call. Without write access, to be given it next.
  uint64_t maps_stack = 0;
  bool maps_writable_stack = false;
  // mprotect giving write access over the range it touches.
  bool gives_write = false;
  // It may make pages of the range it touches appear (MADV_POPULATE_*,
  // mlock, write access to locked pages): thread stacks there use more.
  bool fills_pages = false;
  uint64_t stack = 0, stack_size = 0;
};
constexpr uint64_t kEverywhere = UINT64_MAX;
constexpr uint64_t kUnknownGrowth = UINT64_MAX;

StoppedCall DescribeStoppedCall(const seccomp_data& call);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_MEMORY_FILTER_H
