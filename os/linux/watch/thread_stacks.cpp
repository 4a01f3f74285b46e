#include "thread_stacks.h"

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>

#include "watch_failure.h"

namespace platform {
namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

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
  stacks->cuts.clear();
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

// Looks up what the stack's range commits now, whatever mappings hold it:
// merged with a neighbour, split, or partly without write access for now.
// False once the address space is gone.
bool LookUp(ThreadStacks* stacks, ThreadStack* stack) {
  if (stack->leaving_by != 0) return true;
  uint64_t counted;
  if (!CountedPagesIn(&stacks->mappings, stack->start, stack->end, &counted)) return false;
  stack->counted = counted;
  stack->stale = stack->writable_by != 0;
  return true;
}

// Takes [cut.start, cut.end) out of every stack: what is left of each
// stays, in one piece or two.
void Cut(ThreadStacks* stacks, const StackCut& cut) {
  std::vector<ThreadStack>& list = stacks->stacks;
  std::vector<ThreadStack> kept;
  kept.reserve(list.size() + 1);
  for (const ThreadStack& stack : list) {
    if (stack.end <= cut.start || cut.end <= stack.start) {
      kept.push_back(stack);
      continue;
    }
    ThreadStack piece = stack;
    piece.stale = true;
    if (stack.start < cut.start) {
      piece.start = stack.start;
      piece.end = cut.start;
      kept.push_back(piece);
    }
    if (cut.end < stack.end) {
      piece.start = cut.end;
      piece.end = stack.end;
      kept.push_back(piece);
    }
  }
  list.swap(kept);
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

// Reads the stacks that a call of `thread` (0: any) may be filling.
void ReadGrowing(ThreadStacks* stacks, pid_t thread) {
  std::vector<ThreadStack>& list = stacks->stacks;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].growing_by == 0 || (thread != 0 && list[i].growing_by != thread)) continue;
    if (!ReadUse(stacks, i, i + 1) && errno == ESRCH) {
      Forget(stacks);
      return;
    }
  }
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

// The one range of `size` bytes that a counted mapping covers `now` and
// none did `before`; false when there is none, or more than one. Taken
// mapping by mapping, as what another thread maps beside it meanwhile is
// a mapping of another kind (a heap, not MAP_STACK).
bool NewRangeOfSize(const std::vector<Mapping>& before, const std::vector<Mapping>& now,
                    uint64_t size, ThreadStack* found) {
  bool seen = false;
  size_t k = 0;
  for (const Mapping& range : now) {
    // The gaps the ranges before leave in `range`, from its start up.
    while (k < before.size() && before[k].end <= range.start) ++k;
    uint64_t at = range.start;
    for (size_t j = k; at < range.end; ++j) {
      const uint64_t next = j < before.size() ? std::min(before[j].start, range.end) : range.end;
      if (next > at && next - at == size) {
        if (seen) return false;
        found->start = at;
        found->end = next;
        seen = true;
      }
      if (j >= before.size()) break;
      at = std::max(at, before[j].end);
    }
  }
  return seen;
}

// Writable stacks mapped by calls that may be done by now (every one, or
// only `thread`'s, whose last call is done): each found is added and no
// longer waited for; those of `thread` are given up when not found (its
// call failed). Returns whether any was added.
bool AddMappedStacks(ThreadStacks* stacks, pid_t thread) {
  std::vector<StackBeingMade>& being_made = stacks->being_made;
  std::vector<Mapping> now;
  bool listed = false, added = false;
  for (size_t i = 0; i < being_made.size();) {
    StackBeingMade& made = being_made[i];
    if (!made.writable || (thread != 0 && made.thread != thread)) {
      ++i;
      continue;
    }
    if (!listed && !CountedRanges(&stacks->mappings, &now)) {
      if (errno == ESRCH) Forget(stacks);
      return added;
    }
    listed = true;
    ThreadStack found;
    const bool seen = NewRangeOfSize(made.counted_before, now, made.size, &found);
    if (seen || thread != 0) {
      being_made.erase(being_made.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
    if (seen) {
      Insert(stacks, found);
      added = true;
    }
  }
  return added;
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
  if (stack.start < stack.end) Insert(stacks, stack);
}

void NoteStackCall(ThreadStacks* stacks, pid_t pid, pid_t thread, uint64_t mapped_stack,
                   bool mapped_writable, uint64_t writable_start, uint64_t writable_end) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  // A thread makes its next call once its last is done: what it took away
  // of the stacks is gone from the kernel's figure too.
  std::vector<StackCut>& cuts = stacks->cuts;
  bool cut = false;
  for (size_t i = 0; i < cuts.size();) {
    if (cuts[i].thread != thread) {
      ++i;
      continue;
    }
    Cut(stacks, cuts[i]);
    cuts.erase(cuts.begin() + static_cast<long>(i));
    cut = true;
  }
  bool filled = false;
  for (ThreadStack& stack : stacks->stacks) {
    if (stack.growing_by == thread) {
      stack.growing_by = 0;
      filled = true;
    }
    if (stack.writable_by == thread) stack.writable_by = 0;
    if (stack.leaving_by == thread) {
      stack.leaving_by = 0;
      stack.stale = true;
    }
  }
  // What its last call filled, now that it is done.
  if (filled && stacks->opened) ReadGrowing(stacks, thread);
  if (cut || filled) Total(stacks);
  // A writable stack its last call mapped is in place now, if anywhere.
  if (stacks->opened) AddMappedStacks(stacks, thread);
  uint64_t size = 0;
  std::vector<StackBeingMade>& being_made = stacks->being_made;
  for (size_t i = 0; i < being_made.size(); ++i) {
    if (being_made[i].thread != thread) continue;
    size = being_made[i].size;
    being_made.erase(being_made.begin() + static_cast<long>(i));
    break;
  }
  if (mapped_stack != 0 && Open(stacks, pid)) {
    constexpr size_t kMost = 64;
    if (being_made.size() == kMost) being_made.erase(being_made.begin());
    StackBeingMade next;
    next.thread = thread;
    next.size = mapped_stack;
    next.writable = mapped_writable;
    if (!mapped_writable || CountedRanges(&stacks->mappings, &next.counted_before)) {
      being_made.push_back(std::move(next));
    }
  }
  if (size == 0 || !Open(stacks, pid)) return;
  if (writable_end <= writable_start) return;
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
  // Their mappings may change with the call: looked up again next time.
  // What the call takes away stays until then, as it still counts in the
  // kernel's figure until the call is done.
  const size_t now = std::min(to, stacks->stacks.size());
  for (size_t i = from; i < now; ++i) {
    ThreadStack& stack = stacks->stacks[i];
    stack.stale = true;
    if (unmaps) stack.leaving_by = thread;
  }
  if (unmaps && now > from) {
    // One cut kept for each call under way; past that many, the oldest is
    // made now (its stacks then count in full a moment, never less).
    constexpr size_t kMost = 64;
    if (stacks->cuts.size() == kMost) {
      Cut(stacks, stacks->cuts.front());
      stacks->cuts.erase(stacks->cuts.begin());
    }
    stacks->cuts.push_back({thread, start, end});
  }
  Total(stacks);
  return to > from;
}

uint64_t NoteStacksFilled(ThreadStacks* stacks, pid_t thread, uint64_t start, uint64_t end) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  uint64_t unused = 0;
  for (ThreadStack& stack : stacks->stacks) {
    if (stack.end <= start || end <= stack.start) continue;
    stack.growing_by = thread;
    unused += stack.counted - std::min(stack.used, stack.counted);
  }
  return unused * kPage;
}

void ReadAllStacks(ThreadStacks* stacks) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  if (stacks->stacks.empty() || !stacks->opened) return;
  Refresh(stacks, 0, stacks->stacks.size(), true);
  Total(stacks);
}

uint64_t StackPagesOff(ThreadStacks* stacks, uint64_t* used_pages, bool* added) {
  std::lock_guard<std::mutex> hold(stacks->lock);
  std::vector<ThreadStack>& list = stacks->stacks;
  // A writable stack whose call is done but whose thread has made no other
  // since (another thread reads meanwhile) counts by use already.
  const bool found = stacks->opened && AddMappedStacks(stacks, 0);
  if (added != nullptr) *added = found;
  if (std::any_of(list.begin(), list.end(), [](const ThreadStack& s) { return s.stale; })) {
    LookUpStale(stacks);
    Total(stacks);
  }
  if (stacks->opened &&
      std::any_of(list.begin(), list.end(), [](const ThreadStack& s) { return s.growing_by; })) {
    ReadGrowing(stacks, 0);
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
