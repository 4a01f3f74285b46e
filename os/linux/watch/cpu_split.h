// A process's CPU time split between user and kernel mode, read the same
// way for the direct child and for every process of a tree: the kernel's
// exact total (the scheduler's clock), split in the proportion of its ticks,
// as the kernel itself splits it for getrusage() and /proc
// (cputime_adjust()). A process that times its work around the ticks can
// have user time shown as kernel time; only the total is exact.
#ifndef ZORVIK_PLATFORM_WATCH_CPU_SPLIT_H
#define ZORVIK_PLATFORM_WATCH_CPU_SPLIT_H

#include <stdint.h>
#include <sys/types.h>

namespace platform {

// Nanoseconds, each never falling from one reading to the next, as in the
// kernel.
struct CpuSplit {
  uint64_t user_ns = 0;
  uint64_t kernel_ns = 0;
};

// Keeps a new reading: the total as read, split so that neither part falls.
void KeepCpuSplit(CpuSplit* kept, uint64_t user_ns, uint64_t kernel_ns);

// Reads the CPU time of process `pid` (running, or a zombie not yet reaped)
// into *kept. False with errno set when it cannot be read.
bool ReadCpuSplit(pid_t pid, CpuSplit* kept);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_CPU_SPLIT_H
