// The child's mappings as the kernel lists them, asked about one range at a
// time: how much of a range its commit figure counts (private and writable),
// and which mapping holds an address.
#ifndef ZORVIK_PLATFORM_WATCH_MAPPINGS_H
#define ZORVIK_PLATFORM_WATCH_MAPPINGS_H

#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace platform {

// One mapping, [start, end), as it was when looked up.
struct Mapping {
  uint64_t start = 0, end = 0;
  bool counted = false;  // private and writable: in the commit figure
};

// The mappings of one address space: a descriptor of /proc/PID/maps, bound
// to the address space it was opened on (after an execve() it reads
// nothing: ESRCH). Asked through the PROCMAP_QUERY ioctl (Linux 6.11 on),
// else by reading the whole list.
struct Mappings {
  int maps_fd = -1;
  bool query = true;  // PROCMAP_QUERY works here
};

bool OpenMappings(Mappings* mappings, pid_t pid);
void CloseMappings(Mappings* mappings);

// The mapping holding `address`; false with errno ENOENT when none does,
// ESRCH once the address space is gone.
bool MappingAt(Mappings* mappings, uint64_t address, Mapping* found);

// The counted mappings, in address order: what a mapping of the list after
// a call covers that none of the list before did is what the call mapped,
// however the kernel merged it with what was there.
bool CountedRanges(Mappings* mappings, std::vector<Mapping>* ranges);

// The pages of [start, end) that lie in counted mappings.
bool CountedPagesIn(Mappings* mappings, uint64_t start, uint64_t end, uint64_t* pages);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_MAPPINGS_H
