#include "cpu_split.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

namespace platform {
namespace {

// A process's CPU clocks, in nanoseconds. Besides the scheduler's exact
// total (the clock clock_getcpuclockid() names), the kernel keeps the
// user-mode time and the user + kernel time as counted by its ticks; the
// ids of those clocks differ from the total's in their lowest two bits.
enum class CpuClock { kUserAndKernelTicks = 0, kUserTicks = 1, kTotal = 2 };

bool ReadCpuClock(clockid_t total_clock, CpuClock which, uint64_t* ns) {
  const clockid_t clock = (total_clock & ~static_cast<clockid_t>(3)) |
                          static_cast<clockid_t>(which);
  timespec value;
  if (clock_gettime(clock, &value) != 0) return false;
  *ns = static_cast<uint64_t>(value.tv_sec) * 1000000000u + static_cast<uint64_t>(value.tv_nsec);
  return true;
}

}  // namespace

void KeepCpuSplit(CpuSplit* kept, uint64_t user, uint64_t kernel) {
  const uint64_t total = user + kernel;
  if (kernel < kept->kernel_ns) {
    kernel = std::min(kept->kernel_ns, total);
    user = total - kernel;
  }
  if (user < kept->user_ns) {
    user = std::min(kept->user_ns, total);
    kernel = total - user;
  }
  kept->user_ns = user;
  kept->kernel_ns = kernel;
}

bool ReadCpuSplit(pid_t pid, CpuSplit* kept) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) {
    errno = ESRCH;
    return false;
  }
  uint64_t total, ticked, user_ticked;
  if (!ReadCpuClock(clock, CpuClock::kTotal, &total) ||
      !ReadCpuClock(clock, CpuClock::kUserAndKernelTicks, &ticked) ||
      !ReadCpuClock(clock, CpuClock::kUserTicks, &user_ticked)) {
    return false;
  }
  const uint64_t kernel_ticked = ticked - std::min(user_ticked, ticked);
  uint64_t kernel;
  if (kernel_ticked == 0) {
    kernel = 0;
  } else if (user_ticked == 0) {
    kernel = total;
  } else {
    kernel = static_cast<uint64_t>(static_cast<unsigned __int128>(kernel_ticked) * total /
                                   (kernel_ticked + user_ticked));
  }
  kernel = std::min(kernel, total);
  KeepCpuSplit(kept, total - kernel, kernel);
  return true;
}

}  // namespace platform
