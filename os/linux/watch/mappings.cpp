#include "mappings.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

// PROCMAP_QUERY came with Linux 6.11: headers older than the kernel lack
// it. The values are the kernel's interface and do not change.
struct ProcmapQuery {
  uint64_t size;
  uint64_t query_flags;
  uint64_t query_addr;
  uint64_t vma_start;
  uint64_t vma_end;
  uint64_t vma_flags;
  uint64_t vma_page_size;
  uint64_t vma_offset;
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;
  uint32_t build_id_size;
  uint64_t vma_name_addr;
  uint64_t build_id_addr;
};
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr uint64_t kCoveringOrNextVma = 0x10;
constexpr uint64_t kVmaWritable = 0x2;
constexpr uint64_t kVmaShared = 0x8;

namespace platform {
namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// The first mapping that holds `address` or lies above it, by the ioctl.
bool Query(Mappings* mappings, uint64_t address, Mapping* found) {
  ProcmapQuery query = {};
  query.size = sizeof query;
  query.query_flags = kCoveringOrNextVma;
  query.query_addr = address;
  if (ioctl(mappings->maps_fd, kProcmapQuery, &query) != 0) return false;
  found->start = query.vma_start;
  found->end = query.vma_end;
  found->counted = (query.vma_flags & kVmaWritable) && !(query.vma_flags & kVmaShared);
  return true;
}

// Calls `each` with every mapping of the whole list from the lowest up,
// until it returns true; false with errno set when the list cannot be read.
template <typename Each>
bool ForEachListed(Mappings* mappings, Each each) {
  if (lseek(mappings->maps_fd, 0, SEEK_SET) != 0) return false;
  char buffer[8192];
  size_t held = 0;
  for (;;) {
    const ssize_t n = read(mappings->maps_fd, buffer + held, sizeof buffer - 1 - held);
    if (n < 0) return false;
    held += static_cast<size_t>(n);
    buffer[held] = '\0';
    char* line = buffer;
    for (char* newline; (newline = strchr(line, '\n')) != nullptr; line = newline + 1) {
      Mapping mapping;
      char permissions[5];
      if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s", &mapping.start, &mapping.end,
                 permissions) == 3) {
        mapping.counted = permissions[1] == 'w' && permissions[3] == 'p';
        if (each(mapping)) return true;
      }
    }
    if (n == 0) return true;
    // Keeps the unfinished line for the next read.
    held = strlen(line);
    memmove(buffer, line, held);
  }
}

// The first mapping that holds `address` or lies above it, from the whole
// list, where the kernel has no such ioctl.
bool Scan(Mappings* mappings, uint64_t address, Mapping* found) {
  bool seen = false;
  if (!ForEachListed(mappings, [&](const Mapping& mapping) {
        if (mapping.end <= address) return false;
        *found = mapping;
        seen = true;
        return true;
      })) {
    return false;
  }
  if (!seen) errno = ENOENT;
  return seen;
}

bool NextMapping(Mappings* mappings, uint64_t address, Mapping* found) {
  if (mappings->query) {
    if (Query(mappings, address, found)) return true;
    if (errno != ENOTTY && errno != EINVAL) return false;
    mappings->query = false;
  }
  return Scan(mappings, address, found);
}

}  // namespace

bool OpenMappings(Mappings* mappings, pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
  mappings->maps_fd = open(path, O_RDONLY | O_CLOEXEC);
  mappings->query = true;
  return mappings->maps_fd >= 0;
}

void CloseMappings(Mappings* mappings) {
  if (mappings->maps_fd >= 0) close(mappings->maps_fd);
  mappings->maps_fd = -1;
}

bool MappingAt(Mappings* mappings, uint64_t address, Mapping* found) {
  if (!NextMapping(mappings, address, found)) return false;
  if (found->start > address) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool CountedRanges(Mappings* mappings, std::vector<Mapping>* ranges) {
  ranges->clear();
  auto add = [ranges](const Mapping& mapping) {
    if (mapping.counted) ranges->push_back(mapping);
  };
  if (!mappings->query) {
    return ForEachListed(mappings, [&](const Mapping& mapping) {
      add(mapping);
      return false;
    });
  }
  // One question for each mapping, from the lowest up.
  for (uint64_t at = 0;;) {
    Mapping mapping;
    if (!NextMapping(mappings, at, &mapping)) return errno == ENOENT;
    add(mapping);
    if (!mappings->query) {
      // The kernel turned out to have no such ioctl: the whole list, once.
      return CountedRanges(mappings, ranges);
    }
    at = mapping.end;
  }
}

bool CountedPagesIn(Mappings* mappings, uint64_t start, uint64_t end, uint64_t* pages) {
  *pages = 0;
  for (uint64_t at = start; at < end;) {
    Mapping mapping;
    if (!NextMapping(mappings, at, &mapping)) {
      if (errno == ENOENT) return true;
      return false;
    }
    if (mapping.start >= end) return true;
    // Every page that holds a byte of the range: mappings are whole pages.
    const uint64_t from = std::max(mapping.start, at) & ~(kPage - 1);
    const uint64_t to = (std::min(mapping.end, end) + kPage - 1) & ~(kPage - 1);
    if (mapping.counted && to > from) *pages += (to - from) / kPage;
    at = mapping.end;
  }
  return true;
}

}  // namespace platform
