/*
 * Estimates the kernel-mode part of a process's CPU time from per-mode tick counts that each fall
 * short of the exact share.
 */
#include "cpu_split.h"

#include <algorithm>

namespace platform {

uint64_t KernelShareNs(uint64_t total_ns, uint64_t user_ticks, uint64_t kernel_ticks,
                       uint64_t tick_ns) {
  const uint64_t user_floor = user_ticks * tick_ns;
  const uint64_t kernel_floor = kernel_ticks * tick_ns;
  if (user_floor + kernel_floor <= total_ns) {
    // With 100 ms total, 6 user and 3 kernel ticks of 10 ms, low is 30 ms, high 40 ms, and 35 ms
    // is returned.
    const uint64_t low = std::max(kernel_floor, total_ns - std::min(total_ns, user_floor + tick_ns));
    const uint64_t high = std::min(kernel_floor + tick_ns, total_ns - user_floor);
    if (low <= high) return low + (high - low) / 2;
  }
  if (kernel_ticks == 0) return 0;
  return static_cast<uint64_t>(static_cast<long double>(total_ns) * kernel_ticks /
                               (user_ticks + kernel_ticks));
}

}  // namespace platform
