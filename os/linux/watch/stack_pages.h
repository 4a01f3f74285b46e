// How many pages of given ranges of a child's memory the child has used:
// the measure by which a thread's stack counts, as the kernel counts the
// main thread's stack by how far it has grown rather than by all it may.
//
// A page counts as used when the child's page tables hold it: present
// (written to, or only read: a read of a page never written maps the
// kernel's shared zero page, and still counts, as any touch below the main
// thread's stack grows it), or swapped out, which the child's memory still
// holds. A page never touched, or dropped since (munmap, MADV_DONTNEED, a
// fixed mapping laid over it), does not count, nor does a guard region
// (MADV_GUARD_INSTALL), which the kernel files among the swapped pages.
//
// The page tables are read through the child's /proc/PID/pagemap, in one of
// two ways chosen at run time, which count alike: the PAGEMAP_SCAN ioctl
// (Linux 6.7 on), which hands back runs of used pages, or else one 8-byte
// entry read for every page of a range.
#ifndef ZORVIK_PLATFORM_WATCH_STACK_PAGES_H
#define ZORVIK_PLATFORM_WATCH_STACK_PAGES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace platform {

// Addresses of the child, in bytes, from `start` up to `end`. Every page
// that holds a byte of it belongs to it, so two ranges that share a page
// both count that page.
struct AddressRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// What one range holds, in pages.
struct RangeUse {
  uint64_t used = 0;
  // From the lowest used page to the range's end (0 when none is used): how
  // deep a stack that grows down from the range's end has reached, which is
  // how the kernel counts the main thread's stack and how Windows commits a
  // thread's. At least `used`.
  uint64_t depth = 0;
};

enum class PageLookup {
  kAny,      // PAGEMAP_SCAN where the kernel has it, else the entries
  kScan,     // PAGEMAP_SCAN only
  kEntries,  // one pagemap entry read for each page
};

// One child's page tables as the runner reads them: one descriptor, opened
// once the child's program runs. It stays bound to the address space it was
// opened on: it still reads after the child's main thread has ended (a new
// one could not be opened then), and fails once the child has called
// execve(), after which it must be opened again. The old address space goes
// only when the last to use it lets go: someone reading the child's /proc
// files (stat, status, cmdline) may keep it readable a moment longer.
struct StackPages {
  int pagemap_fd = -1;
  // The way chosen when it was opened: kScan or kEntries.
  PageLookup lookup = PageLookup::kEntries;
  // Page categories the scan must leave out: guard regions, on kernels
  // that know them (Linux 6.15 on; older ones refuse the category).
  uint64_t scan_excluded = 0;
  // PAGEMAP_SCAN itself, on the descriptor: replaced in tests by a kernel
  // that does not have it.
  int (*scan_call)(int fd, void* arguments) = nullptr;
};

// Opens the page tables of process `pid` (not yet ended and reaped) and
// chooses the way to read them: with kAny, the scan where the kernel takes
// it, else the entries. Returns false with errno set when the descriptor
// cannot be opened, or with kScan when the kernel has no scan (ENOTTY, or
// the kernel's own error).
bool OpenStackPages(StackPages* pages, pid_t pid, PageLookup lookup = PageLookup::kAny);

// Counts, into use[i], what ranges[i] holds. Safe to call from several
// threads at once; allocates nothing. Returns false with errno set when the
// tables cannot be read: ESRCH once the address space is gone (the child
// has ended, or called execve()).
//
// What it costs: the scan walks only what is mapped, and ranges given in
// order of their start that lie close together (thread stacks a guard page
// apart) are walked in one call, about half the cost of one call each. The
// entries cost 8 bytes read for every page of a range, mapped or not: a
// range the child names itself must be bounded first by the mappings that
// hold it.
bool CountUsedPages(const StackPages& pages, const AddressRange* ranges, size_t count,
                    RangeUse* use);

void CloseStackPages(StackPages* pages);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_STACK_PAGES_H
