// Thread stacks, counted by the pages they use, as the main thread's stack
// is counted by how far it has grown.
//
// The C library maps a thread's whole stack writable at once (8 MB by
// default), so the commit figure counts it all, used or not. A thread stack
// here is the range a call creating a thread in the child's memory names as
// its stack (clone3's stack and size; for clone, the mapping below the
// stack pointer it gives), within the private writable mapping that holds
// it: what the kernel itself hands the new thread. In the figure, each
// counts by its used pages (present or swapped) instead of its committed
// ones. A range named by a call that creates no thread, or that is no
// stack, is at worst counted by use.
//
// Used pages grow by faults, with no call, and fall only through calls
// (munmap, a fixed mapping over them, madvise that drops pages, mremap,
// execve, the end), which the filter stops: the stacks a call may drop
// pages of are read before it; all are read at samples. Between samples the
// figure uses the last reading.
//
// A stack is a range of addresses, not a mapping: the kernel merges
// neighbouring mappings of the same kind (stacks made with no guard page
// between them, as the JVM makes its threads'; a heap that holds stacks and
// grows, as Go's) and splits them again (mprotect, a partial munmap), and
// the range keeps its credit through all of that. It leaves only through
// the calls that take memory away, once they are done, and only the part
// they take: what is mapped there later is another mapping.
#ifndef ZORVIK_PLATFORM_WATCH_THREAD_STACKS_H
#define ZORVIK_PLATFORM_WATCH_THREAD_STACKS_H

#include <stdint.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

#include "mappings.h"
#include "stack_pages.h"

namespace platform {

struct ThreadStack {
  uint64_t start = 0, end = 0;  // bytes, [start, end)
  uint64_t counted = 0;  // pages of it the commit figure counts
  uint64_t used = 0;     // pages of it used, at the last reading
  bool stale = true;     // `counted` is to be looked up again
  // The thread whose call giving it write access may not be done yet: its
  // figure is looked up at every reading until that thread's next call.
  pid_t writable_by = 0;
  // The thread whose call may make its pages appear (MADV_POPULATE_*,
  // mlock) may not be done yet: its use is read again at every reading
  // until that thread's next call, so that a reading after the call,
  // before the child runs on, sees what it filled.
  pid_t growing_by = 0;
  // The thread whose call takes some of it away may not be done yet: it
  // stays as it is until that thread's next call. An unmapped range is gone
  // from the child's list of mappings before the kernel's figure drops by
  // it; taken out of the count at once, it would count twice meanwhile.
  pid_t leaving_by = 0;
};

// What a call that takes memory away takes from the stacks, once its
// thread is done with it: [start, end).
struct StackCut {
  pid_t thread = 0;
  uint64_t start = 0, end = 0;
};

// A thread that has just mapped a stack (MAP_STACK). Without write access,
// it is expected to give it write access next. With write access (a stack
// with no guard page, as the JVM asks for), the call says nothing of where
// it lands: the counted ranges before it, against those at the thread's
// next call, say.
struct StackBeingMade {
  pid_t thread = 0;
  uint64_t size = 0;
  bool writable = false;
  std::vector<Mapping> counted_before;
};

struct ThreadStacks {
  std::mutex lock;
  std::vector<ThreadStack> stacks;  // by address, none overlapping
  std::vector<StackBeingMade> being_made;
  std::vector<StackCut> cuts;
  bool opened = false;              // `pages` and `mappings` are open
  StackPages pages;
  Mappings mappings;
  // Pages the figure counts less than the kernel's commit figure: for each
  // stack, what it commits less what it uses. Read by both threads.
  uint64_t pages_off = 0;
  uint64_t used_pages = 0;  // the stacks' used pages, at the last readings
};

// Answering thread: a call that creates a thread in the child's memory
// names [start, end) as its stack (`top_only`: only its top is known, at
// `end`).
void AddThreadStack(ThreadStacks* stacks, pid_t pid, uint64_t start, uint64_t end,
                    bool top_only);

// Answering thread, at every call of the child's memory from `thread`, as
// the C library makes a thread's stack: mapped with MAP_STACK, of
// `mapped_stack` bytes (0: this call maps none), either with write access
// (`mapped_writable`) or without and then given write access over
// [writable_start, writable_end) (empty: this call gives none). Such a
// range counts by use from the call that makes it writable on, before the
// thread is created: a reading between the two would count it in full.
void NoteStackCall(ThreadStacks* stacks, pid_t pid, pid_t thread, uint64_t mapped_stack,
                   bool mapped_writable, uint64_t writable_start, uint64_t writable_end);

// Before a call of `thread` that may drop pages of the stacks it overlaps,
// or change their mappings: reads those stacks now, and looks up their
// mappings again at the next reading; the part of them a call that
// `unmaps` covers leaves with the call. [0, UINT64_MAX) is every stack. Returns
// whether it read any: the call may then lower the figure.
bool ReadStacksBefore(ThreadStacks* stacks, pid_t thread, uint64_t start, uint64_t end,
                      bool unmaps);

// Answering thread, at a call of `thread` that may make pages of [start,
// end) appear: the stacks there are read again at every reading until the
// call is done. Returns the most the call can raise the figure by through
// them, in bytes: the pages they commit and do not use.
uint64_t NoteStacksFilled(ThreadStacks* stacks, pid_t thread, uint64_t start, uint64_t end);

// At samples: reads every stack, and looks up again what each commits.
void ReadAllStacks(ThreadStacks* stacks);

// Pages the figure counts less than the kernel's commit figure, as last
// read, after looking up again the stacks whose mappings a call may have
// changed since (read the commit figure first: a stack that turns writable
// in between then counts less, not more). `added`: whether a stack mapped
// writable was found in place just now, which the commit figure read
// before may not hold yet: read it again.
uint64_t StackPagesOff(ThreadStacks* stacks, uint64_t* used_pages = nullptr,
                       bool* added = nullptr);

void CloseThreadStacks(ThreadStacks* stacks);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_THREAD_STACKS_H
