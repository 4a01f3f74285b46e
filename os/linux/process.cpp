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
#include "dead_child.h"
#include "pidfd.h"
#include "process_object.h"
#include "traced_child.h"
#include "watch/cpu_split.h"
#include "watch/memory_watch.h"
#include "watch/proc_stat.h"
#include "watch/process_tree.h"
#include "watch/resident_peak.h"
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

// A child whose end a tracer of one of its threads holds back from the
// wait (dead_child.h) is dead all the same once every thread has ended; its
// main thread shows an end first, and only then are the others looked at.
// Sets info's si_code and si_status as the wait would.
bool EndedUnreported(ProcessObject* process, siginfo_t* info) {
  platform::ProcStat main_thread;
  int status;
  if (!platform::ReadKeptProcStat(process->stat_fd, &main_thread) || main_thread.state != 'Z' ||
      !platform::EveryThreadEnded(process->pid, &status)) {
    return false;
  }
  info->si_code = WIFEXITED(status) ? CLD_EXITED : WCOREDUMP(status) ? CLD_DUMPED : CLD_KILLED;
  info->si_status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  return true;
}

// Keeps the child's CPU times, which never fall from one reading to the
// next.
void KeepCpuTimes(ProcessObject* process, uint64_t user, uint64_t kernel) {
  platform::CpuSplit kept = {process->user_ns, process->kernel_ns};
  platform::KeepCpuSplit(&kept, user, kernel);
  process->user_ns = kept.user_ns;
  process->kernel_ns = kept.kernel_ns;
}

uint64_t Nanoseconds(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u +
         static_cast<uint64_t>(time.tv_usec) * 1000u;
}

// The kernel's own final figures for the ended child, to the microsecond:
// its rusage, read without reaping it: its CPU times, and the peak of its
// resident set, which outlives its memory. That rusage adds the children
// the child reaped, so it is taken only when there were none: every
// process that has run has had page faults, and /proc/PID/stat counts
// those of the reaped children exactly (fields 11 and 13). Returns false
// when not taken.
bool ReadFinalCpuTimes(ProcessObject* process) {
  platform::ProcStat stat;
  if (!platform::ReadKeptProcStat(process->stat_fd, &stat) || stat.children_minor_faults != 0 ||
      stat.children_major_faults != 0) {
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
  process->kernel_resident_peak =
      platform::ChildsOwnResidentPeak(usage.ru_maxrss, platform::RunnerResidentPeak());
  return true;
}

}  // namespace

// The child's CPU time, read as for every process of a tree (cpu_split.h).
bool platform::ReadCpuTimes(ProcessObject* process) {
  CpuSplit kept = {process->user_ns, process->kernel_ns};
  if (!ReadCpuSplit(process->pid, &kept)) return false;
  process->user_ns = kept.user_ns;
  process->kernel_ns = kept.kernel_ns;
  return true;
}

bool platform::ReadCpuTimesOrEnd(ProcessObject* process) {
  if (process->ended) return true;
  bool ended = false;
  siginfo_t info;
  // The end is checked before the times are read, so that figures read
  // after an end was seen are final.
  if (!HasEnded(process, &ended, &info)) return false;
  // One whose end a tracer holds back has ended too; its times, final then,
  // come from its clock: the kernel's own account of its end waits for the
  // tracer.
  if (!ended && EndedUnreported(process, &info)) {
    // A wait that reports it now was only just late: its report is exact.
    bool reported = false;
    siginfo_t report;
    if (HasEnded(process, &reported, &report) && reported) info = report;
    ended = true;
  }
  if (!((ended && ReadFinalCpuTimes(process)) || platform::ReadCpuTimes(process))) return false;
  if (ended) {
    process->ended = true;
    process->end_code = info.si_code;
    process->end_status = info.si_status;
  }
  return true;
}
