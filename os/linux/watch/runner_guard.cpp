#include "runner_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "listener.h"
#include "proc_file.h"

namespace platform {

// Every call of the kernel's table that acts on a process named by its
// number. Left out: those that only read what any process may read of
// another (getpriority, sched_getaffinity, sched_getparam, getpgid,
// getsid), and get_robust_list, which reads only what a tracer may, as a
// non-dumpable runner allows none. A tgkill or rt_tgsigqueueinfo aimed at
// another thread group reaches no thread of the runner's, whatever thread
// id it names.
extern const GuardRule kGuardRules[] = {
    {&WatchedCalls::kill, 0, kRunnerProcess | kRunnerGroupNegated | kCallersGroup | kEveryProcess},
    {&WatchedCalls::tkill, 0, kRunnerProcess},
    {&WatchedCalls::tgkill, 0, kRunnerProcess},
    {&WatchedCalls::rt_sigqueueinfo, 0, kRunnerProcess},
    {&WatchedCalls::rt_tgsigqueueinfo, 0, kRunnerProcess},
    {&WatchedCalls::pidfd_open, 0, kRunnerProcess},
    {&WatchedCalls::prlimit64, 0, kRunnerProcess},
    {&WatchedCalls::setpriority, 1, kRunnerProcess, 0, PRIO_PROCESS},
    {&WatchedCalls::setpriority, 1, kRunnerGroup | kCallersGroup, 0, PRIO_PGRP},
    {&WatchedCalls::setpriority, 1, kRunnerUser, 0, PRIO_USER},
    {&WatchedCalls::sched_setaffinity, 0, kRunnerProcess},
    {&WatchedCalls::sched_setscheduler, 0, kRunnerProcess},
    {&WatchedCalls::sched_setparam, 0, kRunnerProcess},
    {&WatchedCalls::sched_setattr, 0, kRunnerProcess},
    {&WatchedCalls::ioprio_set, 1, kRunnerProcess, 0, IOPRIO_WHO_PROCESS},
    {&WatchedCalls::ioprio_set, 1, kRunnerGroup | kCallersGroup, 0, IOPRIO_WHO_PGRP},
    {&WatchedCalls::ioprio_set, 1, kRunnerUser, 0, IOPRIO_WHO_USER},
    // PTRACE_TRACEME names no process: its pid is ignored.
    {&WatchedCalls::ptrace, 1, kRunnerProcess, 0, PTRACE_TRACEME, true},
    {&WatchedCalls::process_vm_readv, 0, kRunnerProcess},
    {&WatchedCalls::process_vm_writev, 0, kRunnerProcess},
    {&WatchedCalls::kcmp, 0, kRunnerProcess},
    {&WatchedCalls::kcmp, 1, kRunnerProcess},
    {&WatchedCalls::migrate_pages, 0, kRunnerProcess},
    {&WatchedCalls::move_pages, 0, kRunnerProcess},
    {&WatchedCalls::perf_event_open, 1, kRunnerProcess},
    // Into the runner's group, where a later kill(0) would reach it.
    {&WatchedCalls::setpgid, 1, kRunnerGroup},
    // The owner of a descriptor gets its SIGIO, or the signal F_SETSIG
    // names, SIGSTOP included.
    {&WatchedCalls::fcntl, 2, kRunnerProcess | kRunnerGroupNegated, 1, F_SETOWN},
    {&WatchedCalls::fcntl64, 2, kRunnerProcess | kRunnerGroupNegated, 1, F_SETOWN},
};
extern const size_t kGuardRuleCount = sizeof kGuardRules / sizeof kGuardRules[0];

bool ReadRunnerIds(RunnerIds* runner) {
  *runner = RunnerIds();
  runner->group = getpgrp();
  runner->user = getuid();
  const int task_dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_dir < 0) return false;
  bool fits = true;
  const bool read = ForEachThreadBut(task_dir, 0, [&](const char* name) {
    if (runner->thread_count == RunnerIds::kMostThreads) {
      fits = false;
      return true;
    }
    runner->threads[runner->thread_count++] = static_cast<pid_t>(atoi(name));
    return false;
  });
  close(task_dir);
  if (!read) return false;
  if (!fits) errno = E2BIG;
  return fits;
}

size_t RunnerValues(const RunnerIds& runner, unsigned forms, uint32_t* out) {
  size_t n = 0;
  if (forms & kRunnerProcess) {
    for (size_t i = 0; i < runner.thread_count; ++i) {
      out[n++] = static_cast<uint32_t>(runner.threads[i]);
    }
  }
  if (forms & kRunnerGroup) out[n++] = static_cast<uint32_t>(runner.group);
  if (forms & kRunnerGroupNegated) out[n++] = static_cast<uint32_t>(-runner.group);
  if (forms & kRunnerUser) {
    out[n++] = static_cast<uint32_t>(runner.user);
    out[n++] = 0;
  }
  if (forms & kCallersGroup) out[n++] = 0;
  if (forms & kEveryProcess) out[n++] = static_cast<uint32_t>(-1);
  return n;
}

unsigned RunnerFormsNamed(const seccomp_data& call, const RunnerIds& runner) {
  const WatchedCalls* calls = AbiOfCall(call);
  if (calls == nullptr) return 0;
  unsigned named_in = 0;
  for (size_t r = 0; r < kGuardRuleCount; ++r) {
    const GuardRule& rule = kGuardRules[r];
    if (call.nr != calls->*rule.call || calls->*rule.call < 0) continue;
    if (rule.when >= 0 &&
        (static_cast<uint32_t>(call.args[rule.when]) == rule.value) == rule.unless) {
      continue;
    }
    const uint32_t named = static_cast<uint32_t>(call.args[rule.id_argument]);
    for (unsigned form = 1; form <= rule.forms; form <<= 1) {
      if (!(rule.forms & form)) continue;
      uint32_t values[kMostRunnerValues];
      const size_t n = RunnerValues(runner, form, values);
      for (size_t i = 0; i < n; ++i) {
        if (named == values[i]) named_in |= form;
      }
    }
  }
  return named_in;
}

namespace {

// Whether the caller lives in the runner's PID namespace, as far as can be
// told: a process never leaves the namespace it was born in, so the answer
// holds for as long as its call waits.
bool InRunnersNamespace(int listener, const seccomp_notif& call) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%u/ns/pid", call.pid);
  struct stat caller, own;
  if (stat(path, &caller) != 0 || stat("/proc/self/ns/pid", &own) != 0) return true;
  // The caller's id could have gone to another process meanwhile only if
  // the caller had died, and its call with it.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) return true;
  return caller.st_dev == own.st_dev && caller.st_ino == own.st_ino;
}

// Whether the caller is in the runner's process group, as far as can be
// told. It may leave the group while its call waits, never come back: the
// filter stops every setpgid() into it.
bool InRunnersGroup(int listener, const seccomp_notif& call, const RunnerIds& runner) {
  const pid_t group = getpgid(static_cast<pid_t>(call.pid));
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) return true;
  return group < 0 || group == runner.group;
}

bool IsRunnerId(const RunnerIds& runner, long id) {
  for (size_t i = 0; i < runner.thread_count; ++i) {
    if (id == runner.threads[i]) return true;
  }
  return false;
}

// Whether descriptor `fd` of the caller is the runner's /proc/PID folder or
// a pidfd of the runner's, as it is now: pidfd_send_signal() takes both.
// Only a look from here can tell, and the caller's other threads may put
// another file in its place before the call goes on.
bool DescriptorNamesRunner(pid_t caller, int fd, const RunnerIds& runner) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(caller), fd);
  char text[512];
  const int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    // Numbered as the runner sees them only in the runner's own /proc (a
    // sandbox's has numbers of its own).
    struct stat file, own;
    const bool named = fstat(folder, &file) == 0 && stat("/proc/self", &own) == 0 &&
                       file.st_dev == own.st_dev &&
                       ReadProcFile(folder, "stat", text, sizeof text) > 0 &&
                       IsRunnerId(runner, atol(text));
    close(folder);
    return named;
  }
  snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", static_cast<int>(caller), fd);
  if (ReadProcFile(AT_FDCWD, path, text, sizeof text) <= 0) return false;
  const char* pid = strstr(text, "\nPid:");
  return pid != nullptr && IsRunnerId(runner, atol(pid + 5));
}

}  // namespace

bool AnswerCallNamingRunner(int listener, const seccomp_notif& call, const RunnerIds& runner) {
  const WatchedCalls* calls = AbiOfCall(call.data);
  if (calls != nullptr && call.data.nr == calls->pidfd_send_signal) {
    if (!DescriptorNamesRunner(static_cast<pid_t>(call.pid),
                               static_cast<int>(call.data.args[0]), runner)) {
      return false;
    }
    RefuseCall(listener, call, EPERM);
    return true;
  }
  const unsigned forms = RunnerFormsNamed(call.data, runner);
  if (forms == 0) return false;
  const bool reaches_runner = forms == kCallersGroup ? InRunnersGroup(listener, call, runner)
                                                     : InRunnersNamespace(listener, call);
  if (reaches_runner) {
    RefuseCall(listener, call, EPERM);
    return true;
  }
  const long nr = call.data.nr;
  const bool signals = nr == calls->kill || nr == calls->tkill || nr == calls->tgkill ||
                       nr == calls->rt_sigqueueinfo || nr == calls->rt_tgsigqueueinfo;
  if (signals) return false;
  LetCallGoOn(listener, call);
  return true;
}

}  // namespace platform
