// The child on Windows: the system's own process and job calls.
#include "os/child.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>

namespace {

uint64_t FileTimeTo100ns(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

os::Failure LastFailure(const char* step, os::Step kind = os::Step::kOther) {
  return os::Failed(step, static_cast<int>(GetLastError()), kind);
}

// The priority classes, idle to real-time, as -pr numbers them.
const DWORD aPriority[] = {
    IDLE_PRIORITY_CLASS,         BELOW_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
    ABOVE_NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,         REALTIME_PRIORITY_CLASS,
};

// How long the job's figures are waited for once its processes were ended:
// they are final once none is left, which comes a little after the call.
const int nMostJobWaitsMs = 5000;

}  // namespace

struct os::Child::State {
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi = {};
  // With a tree: the job holding the child and every process it starts.
  HANDLE hJob = nullptr;
  bool bStopped = false;
  DWORD nActiveProcesses = 0;  // at the latest reading of the job
  // The job's processes named so far.
  DWORD aNamed[4096] = {};
  DWORD nNamed = 0;
};

os::Child::Child() : state_(new State) {}

os::Child::~Child() {
  if (state_->pi.hThread != nullptr) CloseHandle(state_->pi.hThread);
  if (state_->pi.hProcess != nullptr) CloseHandle(state_->pi.hProcess);
  if (state_->hJob != nullptr) CloseHandle(state_->hJob);
}

os::Failure os::Child::start(const ChildPlan& plan) {
  State& s = *state_;
  DWORD nFlags = aPriority[std::min(std::max(plan.priority, 1), 6) - 1];
  if (plan.tree) {
    s.hJob = CreateJobObjectA(nullptr, nullptr);
    if (s.hJob == nullptr) return LastFailure("CreateJobObject");
    // The job's processes end with it, when the runner ends for whatever
    // reason, its own death included.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // The task limit counts the job's processes here: Windows has no limit
    // on threads. A process past it fails to start (ERROR_NOT_ENOUGH_QUOTA
    // from CreateProcess); the system keeps neither a peak nor a count of
    // those refused.
    if (plan.limits.tasks != 0) {
      limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
      limits.BasicLimitInformation.ActiveProcessLimit =
          static_cast<DWORD>(std::min<uint64_t>(plan.limits.tasks, 0xFFFFFFFFu));
    }
    if (!SetInformationJobObject(s.hJob, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      return LastFailure("SetInformationJobObject");
    }
    // Held until it is in the job, so that nothing it starts escapes it.
    nFlags |= CREATE_SUSPENDED;
  }
  s.si.cb = sizeof s.si;
  s.si.dwFlags |= STARTF_USESTDHANDLES;
  const DWORD aStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE aHandle[3];
  for (int n = 0; n < 3; ++n) {
    aHandle[n] = plan.std_files[n] == kNoFile ? GetStdHandle(aStd[n])
                                              : reinterpret_cast<HANDLE>(plan.std_files[n]);
  }
  s.si.hStdInput = aHandle[0];
  s.si.hStdOutput = aHandle[1];
  s.si.hStdError = aHandle[2];
  if (!CreateProcessA(nullptr, plan.command_line, nullptr, nullptr, TRUE, nFlags, nullptr,
                      nullptr, &s.si, &s.pi)) {
    return LastFailure("CreateProcess", Step::kInvoking);
  }
  if (s.hJob != nullptr) {
    const char* szFailed = nullptr;
    if (!AssignProcessToJobObject(s.hJob, s.pi.hProcess)) szFailed = "AssignProcessToJobObject";
    else if (ResumeThread(s.pi.hThread) == static_cast<DWORD>(-1)) szFailed = "ResumeThread";
    if (szFailed != nullptr) {
      const Failure failure = LastFailure(szFailed);
      TerminateProcess(s.pi.hProcess, 1);
      return failure;
    }
  }
  return Failure();
}

os::Wake os::Child::wait(uint32_t timeout_ms) {
  const DWORD nWait = WaitForSingleObject(state_->pi.hProcess,
                                          timeout_ms == kNoDeadline ? INFINITE : timeout_ms);
  return nWait == WAIT_OBJECT_0 ? Wake::kEnded : Wake::kDeadline;
}

os::Failure os::Child::read(Figures* figures) {
  State& s = *state_;
  Figures read;
  PROCESS_MEMORY_COUNTERS pmc = {};
  GetProcessMemoryInfo(s.pi.hProcess, &pmc, sizeof pmc);
  read.memory_bytes = pmc.PeakPagefileUsage;
  read.resident_peak = pmc.PeakWorkingSetSize;

  FILETIME ftCreation, ftExit, ftKernel, ftUser;
  if (!GetProcessTimes(s.pi.hProcess, &ftCreation, &ftExit, &ftKernel, &ftUser)) {
    return LastFailure("GetProcessTimes", Step::kReadTimes);
  }
  read.user_ms = FileTimeTo100ns(ftUser) / 10000;
  read.system_ms = FileTimeTo100ns(ftKernel) / 10000;
  read.ended = FileTimeTo100ns(ftExit) != 0;

  if (s.hJob != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (!QueryInformationJobObject(s.hJob, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits, nullptr) ||
        !QueryInformationJobObject(s.hJob, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
      return LastFailure("QueryInformationJobObject");
    }
    // The child's own figures are part of the job's, and never fall.
    read.memory_bytes = std::max<uint64_t>(read.memory_bytes, limits.PeakJobMemoryUsed);
    read.user_ms = std::max<uint64_t>(read.user_ms, accounting.TotalUserTime.QuadPart / 10000);
    read.system_ms =
        std::max<uint64_t>(read.system_ms, accounting.TotalKernelTime.QuadPart / 10000);
    read.processes = accounting.TotalProcesses;
    read.active_processes = accounting.ActiveProcesses;
    s.nActiveProcesses = accounting.ActiveProcesses;
  }
  *figures = read;
  return Failure();
}

os::Failure os::Child::stop(unsigned exit_code) {
  State& s = *state_;
  s.bStopped = true;
  if (s.hJob != nullptr) {
    if (!TerminateJobObject(s.hJob, exit_code)) return LastFailure("TerminateJobObject");
  } else if (!TerminateProcess(s.pi.hProcess, exit_code)) {
    return LastFailure("TerminateProcess", Step::kTerminate);
  }
  return Failure();
}

os::Failure os::Child::finish(uint64_t* killed) {
  State& s = *state_;
  *killed = 0;
  if (s.hJob == nullptr) return Failure();
  Figures figures;
  // What the child left running when it ended by itself is ended now;
  // after a stop, the job was ended already.
  if (!s.bStopped) {
    const Failure failure = read(&figures);
    if (failure) return failure;
    *killed = s.nActiveProcesses;
    if (!TerminateJobObject(s.hJob, 0)) return LastFailure("TerminateJobObject");
  }
  for (int n = 0; n <= nMostJobWaitsMs; ++n) {
    const Failure failure = read(&figures);
    if (failure) return failure;
    if (s.nActiveProcesses == 0) break;
    Sleep(1);
  }
  return Failure();
}

// An exit code is all Windows keeps of a process's end. TerminateProcess
// returns before the process has gone: its end is waited for, a while.
bool os::Child::ending(Ending* ending) {
  const DWORD nWait = WaitForSingleObject(state_->pi.hProcess, 5000);
  DWORD nExitCode = 0;
  if (nWait != WAIT_OBJECT_0 || !GetExitCodeProcess(state_->pi.hProcess, &nExitCode)) {
    return false;
  }
  ending->exit_code = nExitCode;
  ending->signal = 0;
  ending->core_dumped = false;
  return true;
}

// A thread's stack commits as it is used, as all memory does: no part of
// the figure is told apart.
uint64_t os::Child::stacks_share() { return 0; }

// The job's processes not named before, from its list of those running
// now: a process that came and went between two calls is never named.
// Windows keeps no command line of another process within reach: the name
// is its program's path.
bool os::Child::take_new_process(uint32_t* pid, std::string* name) {
  State& s = *state_;
  if (s.hJob == nullptr) return false;
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[1023];
  } ids = {};
  if (!QueryInformationJobObject(s.hJob, JobObjectBasicProcessIdList, &ids, sizeof ids,
                                 nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    const DWORD nId = static_cast<DWORD>(ids.list.ProcessIdList[i]);
    bool bNamed = false;
    for (DWORD j = 0; j < s.nNamed && !bNamed; ++j) bNamed = s.aNamed[j] == nId;
    if (bNamed) continue;
    if (s.nNamed < sizeof s.aNamed / sizeof s.aNamed[0]) s.aNamed[s.nNamed++] = nId;
    *pid = nId;
    name->clear();
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, nId);
    if (hProcess != nullptr) {
      char szName[MAX_PATH * 4];
      DWORD nLength = sizeof szName;
      if (QueryFullProcessImageNameA(hProcess, 0, szName, &nLength)) name->assign(szName, nLength);
      CloseHandle(hProcess);
    }
    return true;
  }
  return false;
}

// The system measures every process itself.
os::WatchMode os::Child::watch_mode() { return WatchMode(); }

uint32_t os::Child::id() const { return state_->pi.dwProcessId; }
