// The child's figures and end: WaitForSingleObject, GetProcessTimes,
// GetProcessMemoryInfo, TerminateProcess, GetExitCodeProcess, and this
// program's own GetProcessEnding.
#include <errno.h>
#include <poll.h>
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
#include "kernel_object.h"
#include "pidfd.h"
#include "runner_priority.h"
#include "signals.h"
#include "traced_child.h"
#include "wait_signals.h"
#include "watch/memory_watch.h"
#include "watch/monotonic_clock.h"
#include "watch/notification_thread.h"
#include "watch/process_tree.h"
#include "watch/resident_peak.h"
#include "windows_api.h"

namespace platform {

ProcessObject::~ProcessObject() {
  CloseWatchedChild(&watch);
  DestroyProcessTree(watch.tree);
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

// A child that has ended is reaped before this program exits, so that no
// zombie is left to whoever adopts it, and so that its CPU time reaches this
// program's own rusage of its children, as `time` and the caller's wait4()
// expect. One still running is left to run.
void ProcessObject::AtProgramExit() {
  siginfo_t info;
  waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
}

int64_t FileTimeNow() {
  constexpr int64_t kEpochDifference = 11644473600LL;  // 1601 to 1970, seconds
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) + kEpochDifference) * 10000000 +
         now.tv_nsec / 100;
}

ProcessObject* ProcessFromHandle(HANDLE handle) {
  KernelObject* object = FromHandle(handle);
  if (object == nullptr || object->kind != KernelObject::Kind::kProcess) {
    SetLastError(EBADF);
    return nullptr;
  }
  return static_cast<ProcessObject*>(object);
}

}  // namespace platform

namespace {

using platform::ProcessObject;

// How long TerminateProcess waits for the killed child to be gone. A child
// stuck in an uninterruptible wait in the kernel dies only when that wait
// ends; the runner does not hang on it past this bound.
constexpr int kTerminateWaitMs = 5000;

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

void ToFileTime(int64_t value, FILETIME* time) {
  if (time == nullptr) return;
  time->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value));
  time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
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

// Ends at the child's end, at the time-out, or as soon as the child has
// crossed a limit the runner set: its watched calls are answered by a
// thread of their own, which tells of the memory limit; a timer on its CPU
// clock tells of the time limit. A traced child's stops are let go on the
// way, as they come.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  ProcessObject* process = platform::ProcessFromHandle(hHandle);
  if (process == nullptr) return WAIT_FAILED;
  if (process->ended) return WAIT_OBJECT_0;
  // Waiting on after a breach instead of stopping the child: it goes on.
  platform::LetHeldCallGoOn(&process->watch);

  // Without the descriptor, stops and the time limit are left to samples.
  // Once it is open, SIGCHLD stays blocked and a stop shows there; one that
  // came before is looked for here.
  if (process->signal_fd < 0) {
    process->signal_fd = platform::OpenWaitSignals();
    platform::LetTracedChildrenGoOn();
  }
  const int signals = process->signal_fd;
  // The child's own time by its timer; under a tree, everyone's by looks.
  int64_t recheck_ns;
  auto time_limit_crossed = [process, &recheck_ns](bool timer_may_have_fired) {
    int64_t tree_recheck_ns;
    if (platform::CpuTimeLimitCrossed(process, timer_may_have_fired, &recheck_ns) ||
        platform::TreeTimeLimitCrossed(process, &tree_recheck_ns)) {
      return true;
    }
    if (tree_recheck_ns >= 0 && (recheck_ns < 0 || tree_recheck_ns < recheck_ns)) {
      recheck_ns = tree_recheck_ns;
    }
    return false;
  };
  if (time_limit_crossed(platform::TakeKeptTimerFiring())) return WAIT_TIMEOUT;

  const int64_t deadline =
      dwMilliseconds == INFINITE ? -1 : platform::MonotonicNs() + int64_t{dwMilliseconds} * 1000000;
  for (;;) {
    int64_t timeout_ns = deadline < 0 ? -1 : std::max<int64_t>(deadline - platform::MonotonicNs(), 0);
    const bool rechecking = recheck_ns >= 0 && (timeout_ns < 0 || recheck_ns < timeout_ns);
    if (rechecking) timeout_ns = recheck_ns;
    const timespec timeout = {static_cast<time_t>(timeout_ns / 1000000000),
                              static_cast<long>(timeout_ns % 1000000000)};

    enum { kChild, kMemoryBreach, kSignals, kStopSignal, kWatchedCount };
    pollfd watched[kWatchedCount] = {{process->fd, POLLIN, 0},
                                     {platform::MemoryBreachDescriptor(&process->watch), POLLIN, 0},
                                     {signals, POLLIN, 0},
                                     {platform::StopSignalDescriptor(), POLLIN, 0}};
    // A held stop signal may arrive only here, and ends the wait; so does
    // one recorded by another thread.
    sigset_t mask;
    const int ready = ppoll(watched, kWatchedCount, timeout_ns < 0 ? nullptr : &timeout,
                            platform::MaskForWait(&mask));
    if (ready < 0) {
      if (errno == EINTR && platform::StopSignalArrived()) return WAIT_TIMEOUT;
      if (errno == EINTR) continue;
      platform::SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
    if (watched[kChild].revents != 0) return WAIT_OBJECT_0;
    if (watched[kStopSignal].revents != 0) return WAIT_TIMEOUT;
    if (watched[kMemoryBreach].revents != 0) {
      uint64_t count;
      if (read(watched[kMemoryBreach].fd, &count, sizeof count) < 0) {
        // Only when already cleared.
      }
      platform::ReadPendingGrowth(&process->watch);
      if (platform::PeakAgainstLimit(&process->watch) > process->limits.memory_bytes) {
        return WAIT_TIMEOUT;
      }
    }
    bool check_time = ready == 0 && rechecking;
    if (watched[kSignals].revents != 0) {
      const platform::WaitSignals taken = platform::TakeWaitSignals(signals);
      if (taken.child_changed) platform::LetTracedChildrenGoOn();
      if (taken.from_outside != 0) platform::RecordStopSignal(taken.from_outside);
      if (platform::StopSignalArrived()) return WAIT_TIMEOUT;
      check_time = check_time || taken.cpu_timer;
    }
    if (check_time && time_limit_crossed(true)) return WAIT_TIMEOUT;
    if (ready == 0 && !rechecking) return WAIT_TIMEOUT;
  }
}

// Once the child is seen to have ended, its figures are read one last time,
// while it is a zombie (after reaping, /proc would be gone, and rusage would
// add the children it reaped), and are answered from then on.
BOOL GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                     LPFILETIME lpKernelTime, LPFILETIME lpUserTime) {
  ProcessObject* process = platform::ProcessFromHandle(hProcess);
  if (process == nullptr) return FALSE;
  if (!process->ended) {
    bool ended = false;
    siginfo_t info;
    // The end is checked before the times are read, so that figures read
    // after an end was seen are final.
    const bool read = HasEnded(process, &ended, &info) &&
                      ((ended && ReadFinalCpuTimes(process)) || platform::ReadCpuTimes(process));
    if (!read) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    if (ended) {
      process->ended = true;
      platform::LowerRunnerPriority();
      platform::ReleaseMemoryWatch(&process->watch, platform::ForgetStopSignals);
      process->exit_time = platform::FileTimeNow();
      process->end_code = info.si_code;
      process->end_status = info.si_status;
      if (info.si_code == CLD_EXITED) {
        process->exit_code = static_cast<DWORD>(info.si_status);
      } else if (!process->terminated) {
        process->exit_code = 128 + static_cast<DWORD>(info.si_status);
      }
    }
  }
  ToFileTime(process->creation_time, lpCreationTime);
  ToFileTime(process->exit_time, lpExitTime);
  ToFileTime(static_cast<int64_t>(process->kernel_ns / 100), lpKernelTime);
  ToFileTime(static_cast<int64_t>(process->user_ns / 100), lpUserTime);
  return TRUE;
}

// Committed memory is field 6 of /proc/PID/statm (data + stack, in pages):
// every private writable mapping, touched or not, as Windows counts commit.
// Its peak is exact where the memory watch runs: the figure is also read
// before every call that could lower it and at the child's exit. The peak
// resident set is the highest VmHWM read (resident_peak.h).
BOOL GetProcessMemoryInfo(HANDLE Process, PPROCESS_MEMORY_COUNTERS ppsmemCounters, DWORD cb) {
  ProcessObject* process = platform::ProcessFromHandle(Process);
  if (process == nullptr) return FALSE;
  if (ppsmemCounters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(EINVAL);
    return FALSE;
  }
  if (!process->ended && !platform::SampleCommittedMemory(&process->watch)) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  // A figure missed here is caught at a later reading, as the peak it is.
  if (!process->ended) platform::ReadResidentPeak(process->watch.status_fd, &process->watch.resident_peak);
  memset(ppsmemCounters, 0, sizeof *ppsmemCounters);
  ppsmemCounters->cb = sizeof *ppsmemCounters;
  ppsmemCounters->WorkingSetSize = process->watch.resident;
  ppsmemCounters->PeakWorkingSetSize = process->watch.resident_peak;
  ppsmemCounters->PagefileUsage = process->watch.committed;
  ppsmemCounters->PeakPagefileUsage = process->watch.peak_committed;
  return TRUE;
}

// Kills the child and returns once it has actually ended, its files closed
// and its locks released, so that whoever reuses its output files next does
// not race the dying child; bounded by kTerminateWaitMs.
BOOL TerminateProcess(HANDLE hProcess, unsigned int uExitCode) {
  ProcessObject* process = platform::ProcessFromHandle(hProcess);
  if (process == nullptr) return FALSE;
  if (process->ended) {
    SetLastError(ESRCH);
    return FALSE;
  }
  // The last look at its resident set: once killed, its memory is gone.
  platform::ReadResidentPeak(process->watch.status_fd, &process->watch.resident_peak);
  if (pidfd_send_signal(process->fd, SIGKILL, nullptr, 0) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  process->terminated = true;
  process->exit_code = uExitCode;
  pollfd child = {process->fd, POLLIN, 0};
  while (poll(&child, 1, kTerminateWaitMs) < 0 && errno == EINTR) {
  }
  platform::LowerRunnerPriority();
  platform::ReleaseMemoryWatch(&process->watch, platform::ForgetStopSignals);
  return TRUE;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
  ProcessObject* process = platform::ProcessFromHandle(hProcess);
  if (process == nullptr) return FALSE;
  if (lpExitCode == nullptr) {
    SetLastError(EINVAL);
    return FALSE;
  }
  constexpr DWORD kStillActive = 259;  // STILL_ACTIVE on Windows
  *lpExitCode = process->ended || process->terminated ? process->exit_code : kStillActive;
  return TRUE;
}

BOOL GetProcessEnding(HANDLE hProcess, DWORD* lpExitCode, int* lpSignal, BOOL* lpCoreDumped) {
  ProcessObject* process = platform::ProcessFromHandle(hProcess);
  if (process == nullptr) return FALSE;
  if (lpExitCode == nullptr || lpSignal == nullptr || lpCoreDumped == nullptr) {
    SetLastError(EINVAL);
    return FALSE;
  }
  // A killed child's end is looked for here: the wait after the kill saw
  // it go, and it may have ended by itself just before.
  if (process->end_code == 0 && process->terminated) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->fd), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0 && platform::IsEnd(info)) {
      process->end_code = info.si_code;
      process->end_status = info.si_status;
    } else {
      // Still going (stuck in the kernel past the kill's wait): the kill is
      // what will end it.
      process->end_code = CLD_KILLED;
      process->end_status = SIGKILL;
    }
  }
  if (process->end_code == 0) {
    SetLastError(EBUSY);
    return FALSE;
  }
  const bool exited = process->end_code == CLD_EXITED;
  *lpExitCode = exited ? static_cast<DWORD>(process->end_status) : 0;
  *lpSignal = exited ? 0 : process->end_status;
  *lpCoreDumped = process->end_code == CLD_DUMPED;
  return TRUE;
}

BOOL GetThreadStacksShare(HANDLE hProcess, SIZE_T* lpBytes) {
  ProcessObject* process = platform::ProcessFromHandle(hProcess);
  if (process == nullptr) return FALSE;
  if (lpBytes == nullptr) {
    SetLastError(EINVAL);
    return FALSE;
  }
  *lpBytes = process->watch.stacks_at_peak;
  return TRUE;
}
