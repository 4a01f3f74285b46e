#include "process.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "output.h"
#include "params.h"

namespace {

const char* const aStatusText[] = {"OK", "ME", "TLE", "ME&TLE"};

uint64_t FileTimeTo100ns(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

void PrintStepMsgV(const char* szFormat, va_list args) {
  va_list again;
  va_copy(again, args);
  const int nLength = vsnprintf(nullptr, 0, szFormat, args);
  std::vector<char> aText(nLength > 0 ? static_cast<size_t>(nLength) + 1 : 1, '\0');
  vsnprintf(aText.data(), aText.size(), szFormat, again);
  va_end(again);
  fputs(aText.data(), stderr);
  CheckWrite(stderr);
  KeepRunError(aText.data());
}

}  // namespace

void PrintStepMsg(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  PrintStepMsgV(szFormat, args);
  va_end(args);
}

void ExitAfterFailedStep(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  PrintStepMsgV(szFormat, args);
  va_end(args);
  exit(FailedRunExitCode(PrintLastErrorMsg(stderr)));
}

int PrintLastErrorMsg(FILE* f) {
  const DWORD nError = GetLastError();
  char* szText = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                     FORMAT_MESSAGE_FROM_SYSTEM,
                 nullptr, nError, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&szText), 0,
                 nullptr);
  if (szText != nullptr) {
    fputs(szText, f);  // as received, newline included
    KeepRunError(szText);
  }
  CheckWrite(f);
  LocalFree(szText);
  return static_cast<int>(nError);
}

HANDLE OpenStdHandle(int n) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  const bool bInput = n == 0;
  // Several runs may read one input file at once; an output file is the
  // run's alone.
  HANDLE h = CreateFileA(par.aPar[n].szValue, bInput ? GENERIC_READ : GENERIC_WRITE,
                         bInput ? FILE_SHARE_READ : 0, &sa,
                         bInput ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ExitAfterFailedStep("Error during opening the %s file: %s\n", CParams::aDefPar[n].szName,
                        par.aPar[n].szValue);
  }
  return h;
}

int CProcess::start(char* szCommLine) {
  static const DWORD aPriority[] = {
      IDLE_PRIORITY_CLASS,         BELOW_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
      ABOVE_NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,         REALTIME_PRIORITY_CLASS,
  };

  nMemory = nUserTime = nSystemTime = nRealTime = nPeakResident = 0;
  nStatus = nStopReasons = 0;
  bFinished = 0;
  nProcesses = 1;
  nActiveProcesses = nLeftoversKilled = 0;
  si = STARTUPINFOA();
  si.cb = sizeof si;
  pi = PROCESS_INFORMATION();

  const CParams::SPar& priority = par.aPar[PAR_PRIORITY];
  DWORD nFlags = priority.bSet ? aPriority[priority.nValue - 1] : NORMAL_PRIORITY_CLASS;
  if (par.aPar[PAR_TREE].bSet) {
    hJob = CreateJobObjectA(nullptr, nullptr);
    if (hJob == nullptr) {
      PrintStepMsg("Error in CreateJobObject: ");
      return PrintLastErrorMsg(stderr);
    }
    // Held until it is in the job, so that nothing it starts escapes it.
    nFlags |= CREATE_SUSPENDED;
  }

  si.dwFlags |= STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (par.aPar[PAR_IN].bSet) si.hStdInput = OpenStdHandle(0);
  if (par.aPar[PAR_OUT].bSet) si.hStdOutput = OpenStdHandle(1);
  if (par.aPar[PAR_ERR].bSet) si.hStdError = OpenStdHandle(2);

  if (par.aPar[PAR_VERBOSE].bSet) {
    fprintf(stderr, "Creating process: %s\n", szCommLine);
    fprintf(stderr, "Priority: %ld", static_cast<long>(priority.nValue));
    if (nMemLimit != 0) fprintf(stderr, ", memory limit: %" PRIu64 "M", nMemLimit / 1000000);
    if (nTimeLimit != 0) fprintf(stderr, ", time limit: %.3fs", nTimeLimit / 1000.0);
    if (nWallLimit != 0) fprintf(stderr, ", wall limit: %.3fs", nWallLimit / 1000.0);
    fprintf(stderr, "\n");
    CheckWrite(stderr);
  }

  nStartClock = WallClock();
  if (!CreateProcessA(nullptr, szCommLine, nullptr, nullptr, TRUE, nFlags, nullptr, nullptr,
                      &si, &pi)) {
    PrintStepMsg("Error during invoking: %s\n", szCommLine);
    return PrintLastErrorMsg(stderr);
  }
  if (hJob != nullptr) {
    const char* szFailed = nullptr;
    if (!AssignProcessToJobObject(hJob, pi.hProcess)) szFailed = "AssignProcessToJobObject";
    else if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) szFailed = "ResumeThread";
    if (szFailed != nullptr) {
      PrintStepMsg("Error in %s: ", szFailed);
      const int e = PrintLastErrorMsg(stderr);
      TerminateProcess(pi.hProcess, 1);
      return e;
    }
  }
  return 0;
}

void CProcess::readJob() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  if (!QueryInformationJobObject(hJob, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits, nullptr) ||
      !QueryInformationJobObject(hJob, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr)) {
    ExitAfterFailedStep("Error in QueryInformationJobObject: ");
  }
  // The child's own figures are part of the job's, and never fall.
  nMemory = std::max<uint64_t>(nMemory, limits.PeakJobMemoryUsed);
  nUserTime = std::max<uint64_t>(nUserTime, accounting.TotalUserTime.QuadPart / 10000);
  nSystemTime = std::max<uint64_t>(nSystemTime, accounting.TotalKernelTime.QuadPart / 10000);
  nProcesses = accounting.TotalProcesses;
  nActiveProcesses = accounting.ActiveProcesses;
  if (par.aPar[PAR_VERBOSE].bSet) nameNewProcesses();
}

void CProcess::nameNewProcesses() {
  DWORD nId;
  char szName[4096];
  while (TakeNewJobProcess(hJob, &nId, szName, sizeof szName)) {
    fprintf(stderr, "Process %d: %s\n", static_cast<int>(nId), szName);
  }
  CheckWrite(stderr);
}

void CProcess::odczytajZuzycie() {
  const long long now = WallClock();

  PROCESS_MEMORY_COUNTERS pmc = {};
  GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc);
  nMemory = pmc.PeakPagefileUsage;
  nPeakResident = pmc.PeakWorkingSetSize;

  nRealTime = static_cast<uint64_t>((now - nStartClock) * 1000 / WALL_CLOCKS_PER_SEC);

  FILETIME ftCreation, ftExit, ftKernel, ftUser;
  if (!GetProcessTimes(pi.hProcess, &ftCreation, &ftExit, &ftKernel, &ftUser)) {
    ExitAfterFailedStep("Error in GetProcessTimes.");
  }
  nUserTime = FileTimeTo100ns(ftUser) / 10000;
  nSystemTime = FileTimeTo100ns(ftKernel) / 10000;
  if (hJob != nullptr) readJob();

  const unsigned nBreaches = breaches();
  nStatus = 0;
  if (nBreaches & kMemoryBreach) nStatus |= STATUS_MEMORY;
  // Real time past the wall-clock limit is a time limit exceeded too.
  if (nBreaches & (kTimeBreach | kWallBreach)) nStatus |= STATUS_TIME;
  szStatus = aStatusText[nStatus];

  bFinished = FileTimeTo100ns(ftExit) != 0;
  if (par.aPar[PAR_VERBOSE].bSet && !bFinished) report(stderr);
}

unsigned CProcess::breaches() const {
  Limits limits;
  limits.memory_bytes = nMemLimit;
  limits.user_ms = nTimeLimit;
  limits.wall_ms = nWallLimit;
  LimitFigures figures;
  figures.memory_bytes = nMemory;
  figures.user_ms = nUserTime;
  figures.wall_ms = nRealTime;
  return Breaches(limits, figures);
}

void CProcess::stop() {
  const unsigned nBreaches = breaches();
  if (nBreaches & kMemoryBreach) nStopReasons |= STOPPED_BY_MEMORY;
  if (nBreaches & kTimeBreach) nStopReasons |= STOPPED_BY_TIME;
  if (nBreaches & kWallBreach) nStopReasons |= STOPPED_BY_WALL;
  if (StopSignal() != 0) nStopReasons |= STOPPED_BY_SIGNAL;
  const bool bTerminated = hJob != nullptr
                               ? TerminateJobObject(hJob, static_cast<unsigned>(nStatus))
                               : TerminateProcess(pi.hProcess, static_cast<unsigned>(nStatus));
  if (!bTerminated) {
    ExitAfterFailedStep("Error in %s: ", hJob != nullptr ? "TerminateJobObject" : "TerminateProcess");
  }
  bFinished = 1;
}

void CProcess::endTree() {
  if (hJob == nullptr) return;
  // What the child left running when it ended by itself is ended now; the
  // verdict stays the child's. After a stop, the job was ended already.
  if (nStopReasons == 0) {
    readJob();
    nLeftoversKilled = nActiveProcesses;
    if (!TerminateJobObject(hJob, 0)) {
      ExitAfterFailedStep("Error in TerminateJobObject: ");
    }
  }
  // The job's figures are final once none of its processes is left, which
  // on Windows comes a little after the call; the real time runs till then.
  const int nMostWaitsMs = 5000;
  readJob();
  for (int n = 0; n < nMostWaitsMs && nActiveProcesses != 0; ++n) {
    Sleep(1);
    readJob();
  }
  nRealTime = static_cast<uint64_t>((WallClock() - nStartClock) * 1000 / WALL_CLOCKS_PER_SEC);
}

void CProcess::report(FILE* f) {
  fprintf(f, "%s, Memory: %.3fM, Time: user: %.3fs, system: %.3fs, real: %.3fs\n", szStatus,
          nMemory / 1000000.0, nUserTime / 1000.0, nSystemTime / 1000.0, nRealTime / 1000.0);
  CheckWrite(f);
}

void CProcess::reportStacks(FILE* f) {
  SIZE_T nStacks = 0;
  if (!GetThreadStacksShare(pi.hProcess, &nStacks) || nStacks == 0) return;
  fprintf(f, "Thread stacks: %.3fM of the memory, counted by the pages they use\n",
          nStacks / 1000000.0);
  CheckWrite(f);
}
