// Jobs: CreateJobObjectA, AssignProcessToJobObject, ResumeThread,
// QueryInformationJobObject, TerminateJobObject, and this program's own
// TakeNewJobProcess. The measure itself is the watch's (watch/process_tree.h).
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>

#include <algorithm>
#include <string>

#include "cpu_times.h"
#include "descriptor_limit.h"
#include "kernel_object.h"
#include "runner_priority.h"
#include "signals.h"
#include "watch/memory_watch.h"
#include "watch/notification_thread.h"
#include "watch/process_tree.h"
#include "windows_api.h"

namespace {

using platform::JobObject;
using platform::ProcessObject;

JobObject* JobFromHandle(HANDLE handle) {
  platform::KernelObject* object = platform::FromHandle(handle);
  if (object == nullptr || object->kind != platform::KernelObject::Kind::kJob) {
    SetLastError(EBADF);
    return nullptr;
  }
  return static_cast<JobObject*>(object);
}

// The job's process and its tree; null, with the last error set, before one
// is assigned.
ProcessObject* AssignedProcess(HANDLE hJob) {
  JobObject* job = JobFromHandle(hJob);
  if (job == nullptr) return nullptr;
  ProcessObject* process = platform::ProcessFromHandle(job->process);
  if (process == nullptr || process->watch.tree == nullptr) {
    SetLastError(ESRCH);
    return nullptr;
  }
  return process;
}

}  // namespace

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES /*lpJobAttributes*/, LPCSTR lpName) {
  if (lpName != nullptr) {
    SetLastError(EINVAL);
    return nullptr;
  }
  // What the job's processes leave orphaned comes to this program rather
  // than to init, and stays in the job.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    platform::SetLastErrorFromErrno();
    return nullptr;
  }
  platform::RaiseDescriptorLimit();
  return platform::ToHandle(new JobObject());
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
  JobObject* job = JobFromHandle(hJob);
  ProcessObject* process = platform::ProcessFromHandle(hProcess);
  if (job == nullptr || process == nullptr) return FALSE;
  // A process already running may have started others out of the job's
  // sight; one job holds one process here.
  if (!process->launch_held || job->process != nullptr || process->watch.tree != nullptr) {
    SetLastError(EACCES);
    return FALSE;
  }
  platform::ProcessTree* tree = platform::CreateProcessTree();
  if (tree == nullptr) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  platform::SetTreeRoot(tree, process->pid);
  // Seen by the answering thread once the launch is done (ResumeThread).
  process->watch.tree = tree;
  job->process = hProcess;
  return TRUE;
}

DWORD ResumeThread(HANDLE hThread) {
  platform::KernelObject* object = platform::FromHandle(hThread);
  if (object == nullptr || object->kind != platform::KernelObject::Kind::kThread) {
    SetLastError(EBADF);
    return static_cast<DWORD>(-1);
  }
  ProcessObject* process =
      platform::ProcessFromHandle(static_cast<platform::ThreadObject*>(object)->process);
  if (process == nullptr) return static_cast<DWORD>(-1);
  if (!process->launch_held) return 0;
  process->launch_held = false;
  platform::LaunchDone(&process->watch);
  return 1;  // the suspend count it had
}

BOOL QueryInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                               LPVOID lpJobObjectInformation,
                               DWORD cbJobObjectInformationLength, DWORD* lpReturnLength) {
  ProcessObject* process = AssignedProcess(hJob);
  if (process == nullptr) return FALSE;
  platform::MemoryWatch& watch = process->watch;
  DWORD size = 0;
  switch (JobObjectInformationClass) {
    case JobObjectExtendedLimitInformation: {
      size = sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION);
      if (lpJobObjectInformation == nullptr || cbJobObjectInformationLength < size) break;
      // The child's own figure now, then every other process's.
      if (!process->ended) platform::ReadCommittedMemory(&watch);
      platform::SampleTree(watch.tree, process->ended ? 0 : watch.committed.load());
      auto* limits = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(lpJobObjectInformation);
      memset(limits, 0, size);
      limits->PeakJobMemoryUsed = platform::PeakAgainstLimit(&watch);
      break;
    }
    case JobObjectBasicAccountingInformation: {
      size = sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION);
      if (lpJobObjectInformation == nullptr || cbJobObjectInformationLength < size) break;
      // The child's own times as last read, or now; final once it has ended.
      if (!process->ended) platform::ReadCpuTimes(process);
      const platform::TreeFigures others = platform::ReadTreeFigures(watch.tree);
      auto* accounting =
          static_cast<JOBOBJECT_BASIC_ACCOUNTING_INFORMATION*>(lpJobObjectInformation);
      memset(accounting, 0, size);
      accounting->TotalUserTime.QuadPart =
          static_cast<int64_t>((process->user_ns + others.user_ns) / 100);
      accounting->TotalKernelTime.QuadPart =
          static_cast<int64_t>((process->kernel_ns + others.kernel_ns) / 100);
      accounting->TotalProcesses = static_cast<DWORD>(others.processes);
      accounting->ActiveProcesses =
          static_cast<DWORD>(others.live + (process->ended || process->terminated ? 0 : 1));
      break;
    }
    default:
      SetLastError(EINVAL);
      return FALSE;
  }
  if (lpJobObjectInformation == nullptr || cbJobObjectInformationLength < size) {
    SetLastError(EINVAL);
    return FALSE;
  }
  if (lpReturnLength != nullptr) *lpReturnLength = size;
  return TRUE;
}

BOOL TerminateJobObject(HANDLE hJob, unsigned int uExitCode) {
  ProcessObject* process = AssignedProcess(hJob);
  if (process == nullptr) return FALSE;
  // Every process seen is killed at once, the child as TerminateProcess
  // ends it, then all the rest. Each moment it takes costs the CPU time of
  // all that still spin: the runner runs ahead of them meanwhile.
  platform::WakeRunnerPromptly();
  platform::KillKnown(process->watch.tree);
  if (!process->ended && !process->terminated &&
      !TerminateProcess(platform::ToHandle(process), uExitCode)) {
    return FALSE;
  }
  platform::WakeRunnerPromptly();
  platform::EndTree(process->watch.tree);
  platform::LowerRunnerPriority();
  // Nothing is left to answer: the answering thread stops.
  platform::ReleaseMemoryWatch(&process->watch, platform::ForgetStopSignals);
  return TRUE;
}

BOOL TakeNewJobProcess(HANDLE hJob, DWORD* lpProcessId, LPSTR lpName, DWORD nSize) {
  ProcessObject* process = AssignedProcess(hJob);
  if (process == nullptr) return FALSE;
  if (lpProcessId == nullptr || lpName == nullptr || nSize == 0) {
    SetLastError(EINVAL);
    return FALSE;
  }
  pid_t pid;
  std::string command;
  if (!platform::TakeNewTreeProcess(process->watch.tree, &pid, &command)) {
    SetLastError(ENOENT);
    return FALSE;
  }
  *lpProcessId = static_cast<DWORD>(pid);
  const size_t length = std::min<size_t>(command.size(), nSize - 1);
  memcpy(lpName, command.data(), length);
  lpName[length] = '\0';
  return TRUE;
}
