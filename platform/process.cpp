// The child's figures and end: WaitForSingleObject, GetProcessTimes,
// GetProcessMemoryInfo, TerminateProcess, GetExitCodeProcess.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include "pidfd.h"
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cpu_split.h"
#include "kernel_object.h"
#include "windows_api.h"

namespace platform {

ProcessObject::~ProcessObject() {
  // Reaps the child if it has ended; a child still running is left to run,
  // as closing a process handle on Windows leaves it.
  siginfo_t info;
  waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
  close(fd);
  if (stat_fd >= 0) close(stat_fd);
  if (statm_fd >= 0) close(statm_fd);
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

const long kPageSize = sysconf(_SC_PAGESIZE);
const long kClockTicks = sysconf(_SC_CLK_TCK);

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
// so its final figures can still be read.
bool HasEnded(ProcessObject* process, bool* ended, siginfo_t* info) {
  memset(info, 0, sizeof *info);
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->fd), info,
             WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  *ended = info->si_pid != 0;
  return true;
}

// The child's CPU time, to the precision the kernel keeps: the total from the
// process's CPU clock (nanoseconds), split between user and kernel mode as
// closely as the tick counts in /proc/PID/stat allow (KernelShareNs). As in
// the kernel, neither part ever falls.
bool ReadCpuTimes(ProcessObject* process) {
  clockid_t clock;
  timespec total_time;
  if (clock_getcpuclockid(process->pid, &clock) != 0) {
    errno = ESRCH;
    return false;
  }
  if (clock_gettime(clock, &total_time) != 0) return false;
  const uint64_t total = static_cast<uint64_t>(total_time.tv_sec) * 1000000000u +
                         static_cast<uint64_t>(total_time.tv_nsec);

  char buffer[1024];
  if (!ReadProcFile(process->stat_fd, buffer, sizeof buffer)) return false;
  // The command name in parentheses may hold anything; fields 14 and 15
  // (utime, stime) follow its closing parenthesis as fields 12 and 13.
  const char* fields = strrchr(buffer, ')');
  unsigned long long user_ticks = 0, kernel_ticks = 0;
  if (fields == nullptr ||
      sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
             &user_ticks, &kernel_ticks) != 2) {
    errno = EIO;
    return false;
  }

  uint64_t kernel = platform::KernelShareNs(total, user_ticks, kernel_ticks,
                                            1000000000u / static_cast<uint64_t>(kClockTicks));
  uint64_t user = total - kernel;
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
  return true;
}

void ToFileTime(int64_t value, FILETIME* time) {
  if (time == nullptr) return;
  time->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value));
  time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
}


}  // namespace

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  ProcessObject* process = platform::ProcessFromHandle(hHandle);
  if (process == nullptr) return WAIT_FAILED;
  if (process->ended) return WAIT_OBJECT_0;

  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += dwMilliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  for (;;) {
    timespec remaining = {};
    if (dwMilliseconds != INFINITE) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t left = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                     (deadline.tv_nsec - now.tv_nsec);
      if (left < 0) left = 0;
      remaining.tv_sec = static_cast<time_t>(left / 1000000000);
      remaining.tv_nsec = static_cast<long>(left % 1000000000);
    }
    pollfd child = {process->fd, POLLIN, 0};
    const int ready =
        ppoll(&child, 1, dwMilliseconds == INFINITE ? nullptr : &remaining, nullptr);
    if (ready > 0) return WAIT_OBJECT_0;
    if (ready == 0) return WAIT_TIMEOUT;
    if (errno != EINTR) {
      platform::SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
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
    if (!HasEnded(process, &ended, &info) || !ReadCpuTimes(process)) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    if (ended) {
      process->ended = true;
      process->exit_time = platform::FileTimeNow();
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
BOOL GetProcessMemoryInfo(HANDLE Process, PPROCESS_MEMORY_COUNTERS ppsmemCounters, DWORD cb) {
  ProcessObject* process = platform::ProcessFromHandle(Process);
  if (process == nullptr) return FALSE;
  if (ppsmemCounters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(EINVAL);
    return FALSE;
  }
  if (!process->ended) {
    char buffer[256];
    unsigned long long size, resident, shared, text, library, data;
    if (!ReadProcFile(process->statm_fd, buffer, sizeof buffer)) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    if (sscanf(buffer, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text,
               &library, &data) != 6) {
      SetLastError(EIO);
      return FALSE;
    }
    // A child whose memory is already released at its exit reads as zeros;
    // the peak keeps what was seen before.
    process->committed = data * static_cast<uint64_t>(kPageSize);
    process->resident = resident * static_cast<uint64_t>(kPageSize);
    process->peak_committed = std::max(process->peak_committed, process->committed);
  }
  memset(ppsmemCounters, 0, sizeof *ppsmemCounters);
  ppsmemCounters->cb = sizeof *ppsmemCounters;
  ppsmemCounters->WorkingSetSize = process->resident;
  ppsmemCounters->PagefileUsage = process->committed;
  ppsmemCounters->PeakPagefileUsage = process->peak_committed;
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
  if (pidfd_send_signal(process->fd, SIGKILL, nullptr, 0) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  process->terminated = true;
  process->exit_code = uExitCode;
  pollfd child = {process->fd, POLLIN, 0};
  while (poll(&child, 1, kTerminateWaitMs) < 0 && errno == EINTR) {
  }
  return TRUE;
}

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
