/*
 * Drives the supervised child through os::Child. start builds a plan from the parsed options and
 * limits, odczytajZuzycie takes a sample and turns limit breaches into verdict bits, stop records
 * why the runner ended the child, and endTree settles the tree's final figures and the child's
 * ending. A failed system step writes its message, then PrintLastErrorMsg adds the system's text
 * to standard error and keeps it as the run's error. The steps that exit use FailedRunExitCode of
 * that error code. start resets every figure, so it comes before any sample.
 */
#include "process.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/clock.h"
#include "os/stop_signals.h"
#include "output.h"
#include "params.h"
#include "printable_text.h"

namespace {

// Indexed by the verdict bits.
const char* const aStatusText[] = {"OK",  "ME",     "TLE",     "ME&TLE",
                                   "OLE", "ME&OLE", "TLE&OLE", "ME&TLE&OLE"};

// Formats in two passes: vsnprintf with no buffer measures the text, then the copy taken before
// args was used writes it into a buffer one byte longer, for the terminator. A negative length
// from a failed format leaves an empty string.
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

void PrintFailureMsg(const os::Failure& failure) {
  switch (failure.kind) {
    case os::Step::kReadTimes:
      PrintStepMsg("Error in GetProcessTimes.");
      break;
    case os::Step::kTerminate:
      PrintStepMsg("Error in TerminateProcess: ");
      break;
    default:
      PrintStepMsg("Error in %s: ", failure.step);
  }
}

int PrintLastErrorMsg(FILE* f) {
  const int nError = os::LastError();
  const std::string sText = os::ErrorText(nError);
  fputs(sText.c_str(), f);  // as received, newline included
  KeepRunError(sText.c_str());
  CheckWrite(f);
  return nError;
}

// n indexes both par.aPar and CParams::aDefPar directly, because PAR_IN, PAR_OUT and PAR_ERR are
// 0, 1 and 2.
os::File OpenStdHandle(int n) {
  os::File file = os::kNoFile;
  if (os::OpenStdFile(n, par.aPar[n].szValue, &file)) {
    ExitAfterFailedStep("Error during opening the %s file: %s\n", CParams::aDefPar[n].szName,
                        par.aPar[n].szValue);
  }
  return file;
}

int CProcess::start(char* szCommLine, bool bWatchLimits) {
  // Every figure is reset here, so nothing carries over from an earlier start; -1 marks the task
  // figures as not counted until a tree sample fills them.
  nMemory = nUserTime = nSystemTime = nRealTime = nPeakResident = nOutput = 0;
  nStatus = nStopReasons = 0;
  bFinished = 0;
  nProcesses = 1;
  nActiveProcesses = nLeftoversKilled = 0;
  nTasksPeak = nTasksRefused = -1;

  const CParams::SPar& priority = par.aPar[PAR_PRIORITY];
  os::ChildPlan plan;
  plan.command_line = szCommLine;
  plan.priority = priority.bSet ? static_cast<int>(priority.nValue) : 3;
  plan.tree = bTree;
  plan.names_processes = bTree && par.aPar[PAR_VERBOSE].bSet;
  // Memory, user-time and CPU limits reach the plan only when they should end a wait. The task,
  // wall and output limits below always reach it. breaches() judges the memory, time, CPU, wall
  // and output limits either way.
  if (bWatchLimits) {
    plan.limits.memory_bytes = nMemLimit;
    plan.limits.user_ms = nTimeLimit;
    plan.limits.cpu_ms = nCpuLimit;
  }
  plan.limits.tasks = nTaskLimit;
  // Under a tree, any limit that ends it as it runs holds its starts.
  plan.limits.wall_ms = nWallLimit;
  // The system refuses every write past the output limit, whatever the
  // interval.
  plan.limits.output_bytes = nOutputLimit;
  // A stream without its option stays os::kNoFile, the runner's own. aStdFiles keeps the opened
  // files so that readOutput can size them later.
  if (par.aPar[PAR_IN].bSet) aStdFiles[0] = OpenStdHandle(0);
  if (par.aPar[PAR_OUT].bSet) aStdFiles[1] = OpenStdHandle(1);
  if (par.aPar[PAR_ERR].bSet) aStdFiles[2] = OpenStdHandle(2);
  for (int n = 0; n < 3; ++n) plan.std_files[n] = aStdFiles[n];

  const bool bVerbose = par.aPar[PAR_VERBOSE].bSet;
  if (bVerbose) {
    fprintf(stderr, "Creating process: %s\n", PrintableText(szCommLine).c_str());
    fprintf(stderr, "Priority: %ld", static_cast<long>(priority.nValue));
    // Integer division prints whole megabytes, so a limit of 20,500,000 bytes shows as 20M. Times
    // show in seconds to the millisecond, so 1500 ms shows as 1.500s.
    if (nMemLimit != 0) fprintf(stderr, ", memory limit: %" PRIu64 "M", nMemLimit / 1000000);
    if (nTimeLimit != 0) fprintf(stderr, ", time limit: %.3fs", nTimeLimit / 1000.0);
    if (nCpuLimit != 0) fprintf(stderr, ", cpu limit: %.3fs", nCpuLimit / 1000.0);
    if (nWallLimit != 0) fprintf(stderr, ", wall limit: %.3fs", nWallLimit / 1000.0);
    if (nOutputLimit != 0) {
      fprintf(stderr, ", output limit: %" PRIu64 "M", nOutputLimit / 1000000);
    }
    if (nTaskLimit != 0) fprintf(stderr, ", task limit: %d", static_cast<int>(nTaskLimit));
    fprintf(stderr, "\n");
    CheckWrite(stderr);
  }

  // The clock is read just before the child is created, so real time includes its start-up.
  nStartClock = os::WallClockMs();
  const os::Failure failure = child.start(plan);
  // A failed start returns the system's error code. Only success returns 0, and only then is the
  // watch mode read.
  if (failure) {
    if (failure.kind == os::Step::kInvoking) {
      PrintStepMsg("Error during invoking: %s\n", szCommLine);
    } else {
      PrintFailureMsg(failure);
    }
    return PrintLastErrorMsg(stderr);
  }
  watchMode = child.watch_mode();
  if (bVerbose) {
    if (watchMode.exact) fprintf(stderr, "Watch: exact\n");
    else fprintf(stderr, "Watch: sampled (%s)\n", watchMode.reason.c_str());
    CheckWrite(stderr);
  }
  return 0;
}

void CProcess::wait(uint32_t nTimeOutMs) { child.wait(nTimeOutMs); }

// With -tree, what the child started is ended before the run's error is
// written, so that nothing of the tree outlives the runner or writes after
// it; a lone child is left running, as the system's own tools leave it.
void CProcess::exitAfterFailure(const os::Failure& failure) {
  PrintFailureMsg(failure);
  const int nError = PrintLastErrorMsg(stderr);
  if (bTree) child.stop(static_cast<unsigned>(nStatus));
  exit(FailedRunExitCode(nError));
}

// Drains the child's queue of newly seen processes and writes one line for each, so each process
// is named once.
void CProcess::nameNewProcesses() {
  uint32_t nId;
  std::string sName;
  while (child.take_new_process(&nId, &sName)) {
    fprintf(stderr, "Process %d: %s\n", static_cast<int>(nId), PrintableText(sName).c_str());
  }
  CheckWrite(stderr);
}

void CProcess::odczytajZuzycie() {
  // Real time is now minus the start clock: started at 1000 ms and sampled at 3500 ms, nRealTime
  // is 2500.
  const long long now = os::WallClockMs();
  os::Figures figures;
  const os::Failure failure = child.read(&figures);
  if (failure) exitAfterFailure(failure);
  nMemory = figures.memory_bytes;
  nPeakResident = figures.resident_peak;
  nRealTime = static_cast<uint64_t>(now - nStartClock);
  nUserTime = figures.user_ms;
  nSystemTime = figures.system_ms;
  if (bTree) {
    nProcesses = figures.processes;
    nActiveProcesses = figures.active_processes;
    nTasksPeak = figures.tasks_peak;
    nTasksRefused = figures.tasks_refused;
    if (par.aPar[PAR_VERBOSE].bSet) nameNewProcesses();
  }
  if (nOutputLimit != 0) readOutput(figures);

  const unsigned nBreaches = breaches();
  // The verdict is rebuilt on each sample and then indexes aStatusText. A memory breach with a CPU
  // breach gives 1 | 2 = 3, "ME&TLE"; an output breach alone gives 4, "OLE".
  nStatus = 0;
  if (nBreaches & kMemoryBreach) nStatus |= STATUS_MEMORY;
  // CPU or real time past their limits is a time limit exceeded too.
  if (nBreaches & (kTimeBreach | kCpuBreach | kWallBreach)) nStatus |= STATUS_TIME;
  if (nBreaches & kOutputBreach) nStatus |= STATUS_OUTPUT;
  szStatus = aStatusText[nStatus];

  bFinished = figures.ended;
  if (par.aPar[PAR_VERBOSE].bSet && !bFinished) report(stderr);
}

// Only the files it writes as its standard output and error are in
// reach, and of them only regular files have a size; every other file it
// writes the system holds to the limit, by ending the writer.
void CProcess::readOutput(const os::Figures& figures) {
  // Only the output and error files are sized. nOutput keeps the largest size seen over all
  // samples, so a file that shrinks later does not lower it.
  for (const os::File file : {aStdFiles[1], aStdFiles[2]}) {
    uint64_t nSize;
    if (os::RegularFileSize(file, &nSize)) nOutput = std::max(nOutput, nSize);
  }
  // A write that the system ended leaves the file below the limit. Raising nOutput to the limit
  // itself lets breaches() count it, since reaching the limit breaks it.
  if (figures.oversize_write_ended) nOutput = std::max(nOutput, nOutputLimit);
}

// Built from the members on every call. The task limit is left out, because a task past it is
// refused rather than judged.
unsigned CProcess::breaches() const {
  Limits limits;
  limits.memory_bytes = nMemLimit;
  limits.user_ms = nTimeLimit;
  limits.cpu_ms = nCpuLimit;
  limits.wall_ms = nWallLimit;
  limits.output_bytes = nOutputLimit;
  LimitFigures figures;
  figures.memory_bytes = nMemory;
  figures.user_ms = nUserTime;
  // As the report shows them, so that a reader can add them up.
  figures.cpu_ms = nUserTime + nSystemTime;
  figures.wall_ms = nRealTime;
  figures.output_bytes = nOutput;
  return Breaches(limits, figures);
}

void CProcess::stop() {
  // Reasons are the limits broken by the latest figures, plus any stop signal the runner received.
  // Bits are only ever added until the next start.
  const unsigned nBreaches = breaches();
  if (nBreaches & kMemoryBreach) nStopReasons |= STOPPED_BY_MEMORY;
  if (nBreaches & kTimeBreach) nStopReasons |= STOPPED_BY_TIME;
  if (nBreaches & kCpuBreach) nStopReasons |= STOPPED_BY_CPU;
  if (nBreaches & kWallBreach) nStopReasons |= STOPPED_BY_WALL;
  if (nBreaches & kOutputBreach) nStopReasons |= STOPPED_BY_OUTPUT;
  if (os::StopSignal() != 0) nStopReasons |= STOPPED_BY_SIGNAL;
  const os::Failure failure = child.stop(static_cast<unsigned>(nStatus));
  if (failure) exitAfterFailure(failure);
  bFinished = 1;
}

void CProcess::endTree() {
  const os::Failure failure = child.finish(&nLeftoversKilled);
  if (failure) exitAfterFailure(failure);
  // With -tree, the figures are final once none of its processes is left:
  // they take in the rest of the tree, and never fall.
  if (bTree) {
    // After finish, the tree is read again. Memory and times take the larger of the two readings,
    // so they never fall. The counts take the latest reading, and real time runs up to the tree's
    // end.
    os::Figures figures;
    const os::Failure again = child.read(&figures);
    if (again) exitAfterFailure(again);
    nMemory = std::max(nMemory, figures.memory_bytes);
    nUserTime = std::max(nUserTime, figures.user_ms);
    nSystemTime = std::max(nSystemTime, figures.system_ms);
    nProcesses = figures.processes;
    nActiveProcesses = figures.active_processes;
    nTasksPeak = figures.tasks_peak;
    nTasksRefused = figures.tasks_refused;
    if (par.aPar[PAR_VERBOSE].bSet) nameNewProcesses();
    nRealTime = static_cast<uint64_t>(os::WallClockMs() - nStartClock);
  }
  bEndingKnown = child.ending(&ending);
}

void CProcess::report(FILE* f) {
  // Megabytes are 1,000,000 bytes and times are in seconds: 12,345,678 bytes and 1500 ms show as
  // 12.346M and 1.500s.
  fprintf(f, "%s, Memory: %.3fM, Time: user: %.3fs, system: %.3fs, real: %.3fs\n", szStatus,
          nMemory / 1000000.0, nUserTime / 1000.0, nSystemTime / 1000.0, nRealTime / 1000.0);
  CheckWrite(f);
}

void CProcess::reportStacks(FILE* f) {
  const uint64_t nStacks = child.stacks_share();
  // A zero share leaves the line out.
  if (nStacks == 0) return;
  fprintf(f, "Thread stacks: %.3fM of the memory, counted by the pages they use\n",
          nStacks / 1000000.0);
  CheckWrite(f);
}
