#include "process.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <vector>

#include "output.h"
#include "params.h"
#include "result_file.h"

namespace {

const char* const aStatusText[] = {"OK", "ME", "TLE", "ME&TLE"};

uint64_t FileTimeTo100ns(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

void PrintStepMsg(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  va_list again;
  va_copy(again, args);
  const int nLength = vsnprintf(nullptr, 0, szFormat, args);
  std::vector<char> aText(nLength > 0 ? static_cast<size_t>(nLength) + 1 : 1, '\0');
  vsnprintf(aText.data(), aText.size(), szFormat, again);
  va_end(again);
  va_end(args);
  fputs(aText.data(), stderr);
  CheckWrite(stderr);
  KeepRunError(aText.data());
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
    PrintStepMsg("Error during opening the %s file: %s\n", CParams::aDefPar[n].szName,
                 par.aPar[n].szValue);
    exit(FailedRunExitCode(PrintLastErrorMsg(stderr)));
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
  si = STARTUPINFOA();
  si.cb = sizeof si;
  pi = PROCESS_INFORMATION();

  const CParams::SPar& priority = par.aPar[PAR_PRIORITY];
  const DWORD nFlags = priority.bSet ? aPriority[priority.nValue - 1] : NORMAL_PRIORITY_CLASS;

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
  return 0;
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
    PrintStepMsg("Error in GetProcessTimes.");
    exit(FailedRunExitCode(PrintLastErrorMsg(stderr)));
  }
  nUserTime = FileTimeTo100ns(ftUser) / 10000;
  nSystemTime = FileTimeTo100ns(ftKernel) / 10000;

  nStatus = 0;
  if (nMemLimit != 0 && nMemory > nMemLimit) nStatus |= STATUS_MEMORY;
  if (nTimeLimit != 0 && nUserTime > nTimeLimit) nStatus |= STATUS_TIME;
  // Real time past the wall-clock limit is a time limit exceeded too.
  if (nWallLimit != 0 && nRealTime > nWallLimit) nStatus |= STATUS_TIME;
  szStatus = aStatusText[nStatus];

  bFinished = FileTimeTo100ns(ftExit) != 0;
  if (par.aPar[PAR_VERBOSE].bSet && !bFinished) report(stderr);
}

void CProcess::stop() {
  if (nMemLimit != 0 && nMemory > nMemLimit) nStopReasons |= STOPPED_BY_MEMORY;
  if (nTimeLimit != 0 && nUserTime > nTimeLimit) nStopReasons |= STOPPED_BY_TIME;
  if (nWallLimit != 0 && nRealTime > nWallLimit) nStopReasons |= STOPPED_BY_WALL;
  if (StopSignal() != 0) nStopReasons |= STOPPED_BY_SIGNAL;
  if (!TerminateProcess(pi.hProcess, static_cast<unsigned>(nStatus))) {
    PrintStepMsg("Error in TerminateProcess: ");
    exit(FailedRunExitCode(PrintLastErrorMsg(stderr)));
  }
  bFinished = 1;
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
