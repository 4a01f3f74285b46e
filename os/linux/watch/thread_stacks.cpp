#include "thread_stacks.h"

#include <errno.h>
#include <stdint.h>

#include <algorithm>

#include "watch_failure.h"

namespace platform {
namespace {

// Opens the process's page tables and mappings on first use, once its
// program runs: both stay bound to the address space they were opened on.
// Stacks that cannot be opened for want of a descriptor would count whole:
// that is the watch's failure (watch_failure.h).
bool Open(ThreadStacks* stacks, pid_t pid) {
  if (stacks->opened) return true;
  if (!OpenMappings(&stacks->mappings, pid)) {
    NoteOpenFailure();
    return false;
  }
  if (!OpenStackPages(&stacks->pages, pid)) {
    NoteOpenFailure();
    CloseMappings(&stacks->mappings);
    return false;
  }
  stacks->opened = true;
  return true;
}

// After an execve() the stacks are gone with the old address space, whose
// descriptors read nothing more.
void Forget(ThreadStacks* stacks) {
  stacks->stacks.clear();
  if (stacks->opened) {
    CloseStackPages(&stacks->pages);
    CloseMappings(&stacks->mappings);
  }
  stacks->opened = false;
}

void Total(ThreadStacks* stacks) {
  uint64_t off = 0, used = 0;
  for (const ThreadStack& stack : stacks->stacks) {
    const uint64_t counted_used = std::min(stack.used, stack.counted);
    off += stack.counted - counted_used;
    used += counted_used;
  }
  stacks->pages_off = off;
  stacks->used_pages = used;
}

// Looks up what the stack commits now, and whether the mapping that held
// its top is still there: still counted, and ending where it ended (its
// start may move, as a guard laid over a stack's low end splits it). False
// when it is gone, or another mapping stands there now.
bool LookUp(ThreadStacks* stacks, ThreadStack* stack) {
  if (stack->leaving_by != 0) return true;
  // Until the call giving it write access is done, the mapping that holds
  // it may still be the one without access, merged with a neighbour's.
  Mapping holding;
  if (!MappingAt(&stacks->mappings, stack->end - 1, &holding) ||
      (stack->writable_by == 0 && (!holding.counted || holding.end != stack->holding_end))) {
    if (errno != ESRCH) errno = ENOENT;
    return false;
  }
  uint64_t counted;
  if (!CountedPagesIn(&stacks->mappings, stack->start, stack->end, &counted)) return false;
  stack->counted = counted;
  stack->stale = stack->writable_by != 0;
  return true;
}

// Reads the used pages of stacks [first, last), which are in address order.
bool ReadUse(ThreadStacks* stacks, size_t first, size_t last) {
  constexpr size_t kBatch = 256;
  for (size_t from = first; from < last; from += kBatch) {
    const size_t count = std::min(kBatch, last - from);
    AddressRange ranges[kBatch];
    RangeUse use[kBatch];
    for (size_t i = 0; i < count; ++i) {
      ranges[i].start = stacks->stacks[from + i].start;
      ranges[i].end = stacks->stacks[from + i].end;
    }
    if (!CountUsedPages(stacks->pages, ranges, count, use)) return false;
    for (size_t i = 0; i < count; ++i) stacks->stacks[from + i].used = use[i].used;
  }
  return true;
}

// Looks up the stacks of [first, last) again (only the stale ones unless
// `all`), dropping those that are gone. Returns where the range ends now;
// false in *open once the address space is gone.
size_t LookUpAgain(ThreadStacks* stacks, size_t first, size_t last, bool all) {
  std::vector<ThreadStack>& list = stacks->stacks;
  size_t kept = first;
  for (size_t i = first; i < last; ++i) {
    if ((all || list[i].stale) && !LookUp(stacks, &list[i])) {
      if (errno == ESRCH) {
        Forget(stacks);
        return 0;
      }
      continue;
    }
    list[kept++] = list[i];
  }
  list.erase(list.begin() + static_cast<long>(kept), list.begin() + static_cast<long>(last));
  return kept;
}

void LookUpStale(ThreadStacks* stacks) { LookUpAgain(stacks, 0, stacks->stacks.size(), false); }

// Looks the stacks of [first, last) up again, then reads them.
void Refresh(ThreadStacks* stacks, size_t first, size_t last, bool all) {
  const size_t kept = LookUpAgain(stacks, first, last, all);
  if (stacks->opened && !ReadUse(stacks, first, kept) && errno == ESRCH) Forget(stacks);
}

// Adds a stack within the mapping `holding`, merged with any it overlaps,
// and reads it.
void Insert(ThreadStacks* stacks, ThreadStack stack) {
  std::vector<ThreadStack>& list = stacks->stacks;
  auto first = std::lower_bound(list.begin(), list.end(), stack.start,
                                [](const ThreadStack& s, uint64_t at) { return s.end <= at; });
  auto last = first;
  while (last != list.end() && last->start < stack.end) {
    stack.start = std::min(stack.start, last->start);
    stack.end = std::max(stack.end, last->end);
    ++last;
  }
  const size_t at = static_cast<size_t>(first - list.begin());
  list.erase(first, last);
  list.insert(list.begin() + static_cast<long>(at), stack);
  Refresh(stacks, at, at + 1, true);
  Total(stacks);
}

}  // namespace

void AddThreadStack(ThreadStacks* stacks, pid_t pid, uint64_t start, uint64_t end,
                    bool top_only) {
  if (end == 0) return;
  std::lock_guard<std::mutex> hold(stacks->lock);
  if (!Open(stacks, pid)) return;
  // Bounded by the private writable mapping that holds its top: no range a
  // child names counts beyond a mapping the figure counts.
  Mapping holding;
  if (!MappingAt(&stacks->mappings, end - 1, &holding) || !holding.counted) {
    if (errno == ESRCH) Forget(stacks);
    return;
  }
  ThreadStack stack;
  stack.start = top_only ? holding.start : std::max(start, holding.start);
  stack.end = std::min(end, holding.end);
  stack.holding_end = holding.end;
  if (stack.start < stack.end) Insert(stacks, stack);
}

void NoteStackCall(ThreadStacks* stacks, pid_t pid, pid_t thread, uint64_t mapped_stack,
                   uint64_t writable_start, uint64_t writable_end) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  // A thread makes its next call once its last is done: a stack it took
  // away is gone from the kernel's figure too.
  std::vector<ThreadStack>& list = stacks->stacks;
  const size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [thread](const ThreadStack& s) { return s.leaving_by == thread; }),
             list.end());
  for (ThreadStack& stack : list) {
    if (stack.writable_by == thread) stack.writable_by = 0;
  }
  if (list.size() != before) Total(stacks);
  uint64_t size = 0;
  std::vector<StackBeingMade>& being_made = stacks->being_made;
  for (size_t i = 0; i < being_made.size(); ++i) {
    if (being_made[i].thread != thread) continue;
    size = being_made[i].size;
    being_made.erase(being_made.begin() + static_cast<long>(i));
    break;
  }
  if (mapped_stack != 0) {
    constexpr size_t kMost = 64;
    if (being_made.size() == kMost) being_made.erase(being_made.begin());
    being_made.push_back({thread, mapped_stack});
  }
  if (size == 0 || writable_end <= writable_start || !Open(stacks, pid)) return;
  // The mapping it just made, still without access (perhaps merged with a
  // neighbour's guard), holds the range, no larger than it.
  Mapping holding;
  if (!MappingAt(&stacks->mappings, writable_start, &holding) || holding.counted ||
      writable_end > holding.end || writable_end - writable_start > size) {
    if (errno == ESRCH) Forget(stacks);
    return;
  }
  ThreadStack stack;
  stack.start = writable_start;
  stack.end = writable_end;
  // Where the writable mapping will end once the call is done.
  stack.holding_end = writable_end;
  stack.writable_by = thread;
  Insert(stacks, stack);
}

bool ReadStacksBefore(ThreadStacks* stacks, pid_t thread, uint64_t start, uint64_t end,
                      bool unmaps) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  std::vector<ThreadStack>& list = stacks->stacks;
  if (list.empty() || !stacks->opened) return false;
  auto first = std::lower_bound(list.begin(), list.end(), start,
                                [](const ThreadStack& s, uint64_t at) { return s.end <= at; });
  auto last = first;
  while (last != list.end() && last->start < end) ++last;
  const size_t from = static_cast<size_t>(first - list.begin());
  const size_t to = static_cast<size_t>(last - list.begin());
  Refresh(stacks, from, to, false);
  // Their mappings may change with the call: looked up again next time. A
  // stack the call takes away whole stays until then, as it still counts
  // in the kernel's figure until the call is done.
  for (size_t i = from; i < std::min(to, stacks->stacks.size()); ++i) {
    ThreadStack& stack = stacks->stacks[i];
    stack.stale = true;
    if (unmaps && start <= stack.start && stack.end <= end) stack.leaving_by = thread;
  }
  Total(stacks);
  return to > from;
}

void ReadAllStacks(ThreadStacks* stacks) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  if (stacks->stacks.empty() || !stacks->opened) return;
  Refresh(stacks, 0, stacks->stacks.size(), true);
  Total(stacks);
}

uint64_t StackPagesOff(ThreadStacks* stacks, uint64_t* used_pages) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  std::vector<ThreadStack>& list = stacks->stacks;
  if (std::any_of(list.begin(), list.end(), [](const ThreadStack& s) { return s.stale; })) {
    LookUpStale(stacks);
    Total(stacks);
  }
  if (used_pages != nullptr) *used_pages = stacks->used_pages;
  return stacks->pages_off;
}

void CloseThreadStacks(ThreadStacks* stacks) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  Forget(stacks);
}

}  // namespace platform
