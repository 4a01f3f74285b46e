// The seccomp filter of the memory watch, built for each run, and what the
// runner needs to know about a call it stopped.
//
// The committed figure (data + stack, field 6 of /proc/PID/statm) falls only
// through a few calls: munmap, mremap, brk, mprotect taking write access
// away, a mapping laid over another (mmap with MAP_FIXED, shmat with
// SHM_REMAP), execve, and the process's end (exit, exit_group, or a signal
// it sends itself). The filter stops those in every ABI the machine runs,
// and lets through the forms that cannot lower the figure. Under a memory
// limit it also stops the calls that can raise the figure by a large amount
// at once, so that the runner can read it again as soon as they are done.
#ifndef ZORVIK_PLATFORM_MEMORY_FILTER_H
#define ZORVIK_PLATFORM_MEMORY_FILTER_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>

namespace platform {

// Room for the filter in memory the child reads before its program starts.
constexpr size_t kMemoryFilterCapacity = 160;

struct MemoryFilterSettings {
  // Calls that can raise the figure by at least this many bytes are
  // stopped; 0: none.
  uint64_t growth_threshold = 0;
  // The address of the buffer the runner passes every path it tries to
  // execve() from. An execve() or exit_group() with exactly this first
  // argument passes unstopped: the runner's own start of the program, and
  // the end of a child that could not start it, happen while the runner is
  // suspended and cannot answer.
  uint64_t launch_path = 0;
};

// Calls of at least this size are stopped under a memory limit (0: none):
// a sixteenth of the limit, never under 1 MiB.
uint64_t GrowthThreshold(uint64_t memory_limit);

// Writes the filter to out. Fails (a fault of this program) when it does
// not fit or a jump is beyond the kernel's reach.
bool BuildMemoryFilter(const MemoryFilterSettings& settings, sock_filter* out,
                       size_t capacity, size_t* length);

// What a stopped call can do to the figure.
struct StoppedCall {
  bool is_break = false;  // brk: `address` is the break it asks for
  uint64_t address = 0;
  // The most it can raise the figure by, in bytes; 0 when it cannot.
  uint64_t growth = 0;
};
constexpr uint64_t kUnknownGrowth = UINT64_MAX;

StoppedCall DescribeStoppedCall(const seccomp_data& call);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_MEMORY_FILTER_H
