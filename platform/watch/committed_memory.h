// Reading a watched child's committed memory: field 6 of /proc/PID/statm
// (data + stack, in pages), every private writable mapping, touched or not,
// as Windows counts commit.
#ifndef ZORVIK_PLATFORM_WATCH_COMMITTED_MEMORY_H
#define ZORVIK_PLATFORM_WATCH_COMMITTED_MEMORY_H

#include <stdint.h>

#include "memory_watch.h"

namespace platform {

extern const uint64_t kPageSize;

// The child's mapped and committed pages now, without keeping them as a
// reading.
struct MappedPages {
  uint64_t mapped = 0;     // every mapping
  uint64_t committed = 0;  // data + stack
  bool operator==(const MappedPages& other) const {
    return mapped == other.mapped && committed == other.committed;
  }
};
bool PeekMappedPages(const MemoryWatch* watch, MappedPages* pages);

// Returns once no call that changes the child's mappings holds or waits for
// the lock on them: reading the child's memory takes that lock (here, the
// start of its arguments, through /proc/PID/cmdline). A call that changes
// the mappings and comes after this returns waits for those before it.
void WaitForMappingCalls(const MemoryWatch* watch);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_COMMITTED_MEMORY_H
