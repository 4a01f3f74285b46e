// Splitting a process's CPU time between user and kernel mode.
#ifndef ZORVIK_PLATFORM_CPU_SPLIT_H
#define ZORVIK_PLATFORM_CPU_SPLIT_H

#include <cstdint>

namespace platform {

// The kernel-mode part of `total_ns`, the process's exact CPU time, given
// the user and kernel times that /proc/PID/stat shows in clock ticks of
// `tick_ns`. The kernel splits the exact total itself and shows each part
// truncated to a whole tick, so the two parts add up to the total and each
// lies within one tick above its figure: the kernel part lies in
// [kernel, kernel + 1) ticks and in total - [user, user + 1) ticks. The
// middle of that range is within half a tick of the kernel's own figure,
// where the ratio of the truncated tick counts can miss it by nearly a
// whole tick (10 ms). Figures read a moment apart may not agree; the ratio
// then stands in.
uint64_t KernelShareNs(uint64_t total_ns, uint64_t user_ticks, uint64_t kernel_ticks,
                       uint64_t tick_ns);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_CPU_SPLIT_H
