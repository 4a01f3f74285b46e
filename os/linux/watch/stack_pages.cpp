#include "stack_pages.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

// PAGEMAP_SCAN came with Linux 6.7, and the guard category with 6.15:
// headers older than the kernel (Debian 12 has 6.1's) lack them. The values
// are the kernel's interface and do not change.
#ifndef PAGEMAP_SCAN
struct page_region {
  uint64_t start;
  uint64_t end;
  uint64_t categories;
};

struct pm_scan_arg {
  uint64_t size;
  uint64_t flags;
  uint64_t start;
  uint64_t end;
  uint64_t walk_end;
  uint64_t vec;
  uint64_t vec_len;
  uint64_t max_pages;
  uint64_t category_inverted;
  uint64_t category_mask;
  uint64_t category_anyof_mask;
  uint64_t return_mask;
};

#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PAGE_IS_PRESENT (1 << 3)
#define PAGE_IS_SWAPPED (1 << 4)
#endif
#ifndef PAGE_IS_GUARD
#define PAGE_IS_GUARD (1 << 8)
#endif

namespace platform {
namespace {

const uint64_t kPageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// A pagemap entry's bits (Documentation/admin-guide/mm/pagemap.rst).
constexpr uint64_t kEntryPresent = 1ULL << 63;
constexpr uint64_t kEntrySwapped = 1ULL << 62;
constexpr uint64_t kEntryGuard = 1ULL << 58;  // Linux 6.15 on; 0 before

// Entries read at once: 8 KiB of the caller's stack, 4 MiB of the child's
// memory, so that most stacks take one or two reads.
constexpr size_t kEntriesPerRead = 1024;
// Runs of used pages taken at once: a stack used from its top down is one.
constexpr size_t kRunsPerScan = 64;
// Ranges at most this far apart are walked as one, the pages between them
// with them.
constexpr uint64_t kJoinGap = 1 << 20;

int ScanIoctl(int fd, void* arguments) { return ioctl(fd, PAGEMAP_SCAN, arguments); }

// The pages holding [range.start, range.end), as addresses; empty when the
// range is.
void PageBounds(const AddressRange& range, uint64_t* first, uint64_t* last) {
  *first = range.start & ~(kPageSize - 1);
  if (range.end <= range.start) {
    *last = *first;
    return;
  }
  *last = ((range.end - 1) | (kPageSize - 1)) + 1;
  // A range that runs into the last page of all rounds up to 0: it ends
  // before that page, which no process has.
  if (*last == 0) *last = ~(kPageSize - 1);
}

// The scan's arguments for used pages between first and last.
pm_scan_arg ScanArguments(const StackPages& pages, uint64_t first, uint64_t last,
                          page_region* regions, size_t region_count) {
  pm_scan_arg arguments = {};
  arguments.size = sizeof arguments;
  arguments.start = first;
  arguments.end = last;
  arguments.vec = reinterpret_cast<uintptr_t>(regions);
  arguments.vec_len = region_count;
  // A page matches when every category in the mask, after the inverted
  // ones are flipped, is set (here: is not a guard region), and at least
  // one of the any-of set is.
  arguments.category_inverted = pages.scan_excluded;
  arguments.category_mask = pages.scan_excluded;
  arguments.category_anyof_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
  arguments.return_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
  return arguments;
}

bool CountByEntries(const StackPages& pages, uint64_t first, uint64_t last, RangeUse* use) {
  uint64_t entries[kEntriesPerRead];
  uint64_t lowest = last;
  for (uint64_t page = first / kPageSize; page < last / kPageSize;) {
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(last / kPageSize - page, kEntriesPerRead));
    const ssize_t n = pread(pages.pagemap_fd, entries, wanted * sizeof entries[0],
                            static_cast<off_t>(page * sizeof entries[0]));
    if (n < 0) return false;
    if (n == 0) {
      // Past the end of the child's address space, or the address space is
      // gone: a live one has an entry for address 0.
      uint64_t entry;
      if (pread(pages.pagemap_fd, &entry, sizeof entry, 0) == 0) {
        errno = ESRCH;
        return false;
      }
      break;
    }
    const size_t got = static_cast<size_t>(n) / sizeof entries[0];
    for (size_t i = 0; i < got; ++i) {
      const uint64_t entry = entries[i];
      if ((entry & (kEntryPresent | kEntrySwapped)) && !(entry & kEntryGuard)) {
        ++use->used;
        lowest = std::min(lowest, (page + i) * kPageSize);
      }
    }
    page += got;
  }
  use->depth = use->used == 0 ? 0 : (last - lowest) / kPageSize;
  return true;
}

// The end of the addresses the scan takes: it refuses a range past the
// highest address any process may have (the runner's own limit, the same
// for every child), where the entries simply stop. Found once, the first
// time a range runs past it, by halving: a range it refuses fails at once,
// before the child's memory is looked at.
uint64_t ScanAddressEnd(const StackPages& pages) {
  static const uint64_t end = [&pages] {
    uint64_t taken = 0, refused = ~uint64_t{0} / kPageSize + 1;  // in pages
    while (refused - taken > 1) {
      const uint64_t middle = taken + (refused - taken) / 2;
      pm_scan_arg arguments =
          ScanArguments(pages, (middle - 1) * kPageSize, middle * kPageSize, nullptr, 0);
      if (pages.scan_call(pages.pagemap_fd, &arguments) < 0 && errno == EFAULT) {
        refused = middle;
      } else {
        taken = middle;
      }
    }
    return taken * kPageSize;
  }();
  return end;
}

// Adds the pages of a run of used pages to the ranges it overlaps, given in
// order of their start; `next` is the first range that the runs to come,
// which come in order, may still overlap.
void AddRun(const page_region& run, const AddressRange* ranges, size_t count, size_t* next,
            RangeUse* use) {
  for (size_t k = *next; k < count; ++k) {
    uint64_t first, last;
    PageBounds(ranges[k], &first, &last);
    if (first >= run.end) break;
    if (last <= run.start) {
      if (k == *next) ++*next;
      continue;
    }
    const uint64_t from = std::max(first, run.start), to = std::min(last, run.end);
    // The runs come from the lowest address up.
    if (use[k].used == 0) use[k].depth = (last - from) / kPageSize;
    use[k].used += (to - from) / kPageSize;
  }
}

// Counts the ranges in one walk of the page tables from the first page of
// the first to `last`, the end of the last to end: they are in order of
// their start.
bool CountByScan(const StackPages& pages, const AddressRange* ranges, size_t count,
                 uint64_t last, RangeUse* use) {
  uint64_t first, ignored;
  PageBounds(ranges[0], &first, &ignored);
  page_region runs[kRunsPerScan];
  pm_scan_arg arguments = ScanArguments(pages, first, last, runs, kRunsPerScan);
  size_t next = 0;
  for (;;) {
    const int n = pages.scan_call(pages.pagemap_fd, &arguments);
    if (n < 0) {
      // Past the highest address, only what is below counts.
      const int error = errno;
      const uint64_t end = error == EFAULT ? ScanAddressEnd(pages) : 0;
      if (error != EFAULT || arguments.end <= end) {
        errno = error;
        return false;
      }
      arguments.end = std::max(arguments.start, end);
      if (arguments.end == arguments.start) break;
      continue;
    }
    for (int i = 0; i < n; ++i) AddRun(runs[i], ranges, count, &next, use);
    // The walk stops early only when the runs are all taken.
    if (arguments.walk_end >= arguments.end) break;
    if (arguments.walk_end <= arguments.start) {
      errno = EIO;
      return false;
    }
    arguments.start = arguments.walk_end;
  }
  return true;
}

// Whether the scan takes these categories: a kernel without the ioctl says
// ENOTTY, one that lacks a category EINVAL. The empty range walks nothing.
bool ScanAccepts(StackPages* pages, uint64_t excluded) {
  pages->scan_excluded = excluded;
  pm_scan_arg arguments = ScanArguments(*pages, 0, 0, nullptr, 0);
  return pages->scan_call(pages->pagemap_fd, &arguments) >= 0;
}

}  // namespace

bool OpenStackPages(StackPages* pages, pid_t pid, PageLookup lookup) {
  int (*scan_call)(int, void*) = pages->scan_call ? pages->scan_call : ScanIoctl;
  *pages = StackPages();
  pages->scan_call = scan_call;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/pagemap", static_cast<int>(pid));
  pages->pagemap_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (pages->pagemap_fd < 0) return false;
  if (lookup == PageLookup::kEntries) return true;
  if (ScanAccepts(pages, PAGE_IS_GUARD) || (errno == EINVAL && ScanAccepts(pages, 0))) {
    pages->lookup = PageLookup::kScan;
    return true;
  }
  if (lookup == PageLookup::kAny && errno != ESRCH) return true;
  const int error = errno;
  CloseStackPages(pages);
  errno = error;
  return false;
}

bool CountUsedPages(const StackPages& pages, const AddressRange* ranges, size_t count,
                    RangeUse* use) {
  for (size_t i = 0; i < count;) {
    use[i] = RangeUse();
    uint64_t first, last;
    PageBounds(ranges[i], &first, &last);
    if (first == last) {
      ++i;
      continue;
    }
    if (pages.lookup == PageLookup::kEntries) {
      if (!CountByEntries(pages, first, last, &use[i])) return false;
      ++i;
      continue;
    }
    // Each call walks the page tables afresh: ranges in order of their
    // start and close to one another, as the C library lays its thread
    // stacks out (a guard page apart), are walked as one.
    size_t end = i + 1;
    for (uint64_t start = first; end < count; ++end) {
      uint64_t next_first, next_last;
      PageBounds(ranges[end], &next_first, &next_last);
      if (next_first == next_last || next_first < start || next_first > last + kJoinGap) break;
      use[end] = RangeUse();
      start = next_first;
      last = std::max(last, next_last);
    }
    if (!CountByScan(pages, ranges + i, end - i, last, use + i)) return false;
    i = end;
  }
  return true;
}

void CloseStackPages(StackPages* pages) {
  if (pages->pagemap_fd >= 0) close(pages->pagemap_fd);
  pages->pagemap_fd = -1;
}

}  // namespace platform
