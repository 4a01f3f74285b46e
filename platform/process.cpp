// The child's CPU times and its end, as the runner's readings see them;
// and what goes with the child's process object.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cpu_timer.h"
#include "cpu_times.h"
#include "pidfd.h"
#include "process_object.h"
#include "traced_child.h"
#include "watch/memory_watch.h"
#include "watch/process_tree.h"
#include "watch/task_count.h"

namespace platform {

// A child that has ended is reaped before this program exits, so that no
// zombie is left to whoever adopts it, and so that its CPU time reaches this
// program's own rusage of its children, as `time` and the caller's wait4()
// expect. One still running is left to run.
ProcessObject::~ProcessObject() {
  CloseWatchedChild(&watch);
  DestroyProcessTree(watch.tree);
  DestroyTaskCount(watch.tasks);
  DeleteCpuTimer(this);
  // Reaps the child if it has ended; a child still running is left to run,
  // as closing a process handle on Windows leaves it.
  LetTracedChildrenGoOn();
  if (fd >= 0) {
    siginfo_t info;
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    close(fd);
  }
  if (stat_fd >= 0) close(stat_fd);
  if (signal_fd >= 0) close(signal_fd);
}

}  // namespace platform

namespace {

using platform::ProcessObject;

// Reads a whole /proc file kept open by the process object.
bool ReadProcFile(int fd, char* buffer, size_t size) {
  const ssize_t n = pread(fd, buffer, size - 1, 0);
  if (n < 0) return false;
  buffer[n] = '\0';
  return true;
}

// Sets *ended when the child has ended; it then stays a zombie, not reaped,
// so its final figures can still be read. A traced child's stops are let go
// on the way.
bool HasEnded(ProcessObject* process, bool* ended, siginfo_t* info) {
  for (;;) {
    memset(info, 0, sizeof *info);
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->fd), info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
      return false;
    }
    *ended = info->si_pid != 0 && platform::IsEnd(*info);
    if (info->si_pid == 0 || *ended || platform::LetTracedChildrenGoOn() == 0) return true;
  }
}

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

// Keeps the child's CPU times, which, as in the kernel, never fall from one
// reading to the next.
void KeepCpuTimes(ProcessObject* process, uint64_t user, uint64_t kernel) {
  const uint64_t total = user + kernel;
  if (kernel < process->kernel_ns) {
    kernel = std::min(process->kernel_ns, total);
    user = total - kernel;
  }
  if (user < process->user_ns) {
    user = std::min(process->user_ns, total);
    kernel = total - user;
  }
  process->user_ns = user;
  process->kernel_ns = kernel;
}

uint64_t Nanoseconds(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u +
         static_cast<uint64_t>(time.tv_usec) * 1000u;
}

// The kernel's own final figures for the ended child, to the microsecond:
// its rusage, read without reaping it. That rusage adds the children the
// child reaped, so it is taken only when there were none: every process
// that has run has had page faults, and /proc/PID/stat counts those of the
// reaped children exactly (fields 11 and 13). Returns false when not taken.
bool ReadFinalCpuTimes(ProcessObject* process) {
  char buffer[1024];
  if (!ReadProcFile(process->stat_fd, buffer, sizeof buffer)) return false;
  // The command name in parentheses may hold anything; the fields after it
  // are counted from the state, field 3.
  const char* fields = strrchr(buffer, ')');
  unsigned long long children_minor_faults, children_major_faults;
  if (fields == nullptr ||
      sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %llu %*u %llu",
             &children_minor_faults, &children_major_faults) != 2 ||
      children_minor_faults != 0 || children_major_faults != 0) {
    return false;
  }
  siginfo_t info;
  rusage usage;
  if (syscall(SYS_waitid, P_PIDFD, process->fd, &info, WEXITED | WNOHANG | WNOWAIT,
              &usage) != 0 ||
      info.si_pid == 0) {
    return false;
  }
  KeepCpuTimes(process, Nanoseconds(usage.ru_utime), Nanoseconds(usage.ru_stime));
  return true;
}

}  // namespace

// The child's CPU time, to the precision the kernel keeps: the exact total,
// split between user and kernel mode in the proportion of the ticks, as the
// kernel splits it for getrusage() and /proc (cputime_adjust()).
bool platform::ReadCpuTimes(ProcessObject* process) {
  clockid_t clock;
  if (clock_getcpuclockid(process->pid, &clock) != 0) {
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
  KeepCpuTimes(process, total - std::min(kernel, total), std::min(kernel, total));
  return true;
}

bool platform::ReadCpuTimesOrEnd(ProcessObject* process) {
  if (process->ended) return true;
  bool ended = false;
  siginfo_t info;
  // The end is checked before the times are read, so that figures read
  // after an end was seen are final.
  if (!HasEnded(process, &ended, &info) ||
      !((ended && ReadFinalCpuTimes(process)) || platform::ReadCpuTimes(process))) {
    return false;
  }
  if (ended) {
    process->ended = true;
    process->end_code = info.si_code;
    process->end_status = info.si_status;
  }
  return true;
}
