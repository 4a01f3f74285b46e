// Reading a watched child's committed memory: field 6 of /proc/PID/statm
// (data + stack, in pages), every private writable mapping, touched or not,
// as Windows counts commit.
#ifndef ZORVIK_PLATFORM_WATCH_COMMITTED_MEMORY_H
#define ZORVIK_PLATFORM_WATCH_COMMITTED_MEMORY_H

#include <stdint.h>

#include "memory_watch.h"

namespace platform {

extern const uint64_t kPageSize;

// The figures of a statm file's text, in pages: its first, second and
// sixth fields (size, resident, data + stack). Parsed by hand: it is read
// at every watched call that may lower a figure, and sscanf() costs more
// than ten times as much. False when the text is not six numbers.
struct StatmFigures {
  uint64_t size = 0, resident = 0, data = 0;
};
bool ParseStatm(const char* text, StatmFigures* figures);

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
