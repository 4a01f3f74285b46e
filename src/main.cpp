// zorvik: runs a command line as a child process, watches its peak memory
// and user CPU time every polling interval, terminates it when a limit is
// exceeded, and ends with one report line on standard error.
#include <cstdint>
#include <cstdio>

#include "output.h"
#include "params.h"
#include "process.h"
#include "result_file.h"
#include "windows_api.h"

namespace {

const DWORD kDefaultPollMs = 100;

// -m n in bytes. A positive n is taken in 64 bits (-m 5000 is 5,000,000,000
// bytes); a negative one keeps its 32-bit pattern, which compares as a
// limit just below 4 GB.
uint64_t MemoryLimitBytes(int32_t nMegabytes) {
  if (nMegabytes >= 0) return static_cast<uint64_t>(nMegabytes) * 1000000u;
  return static_cast<uint32_t>(static_cast<uint32_t>(nMegabytes) * 1000000u);
}

// The wait's time-out: the polling interval, cut short so that the wait
// ends just past the wall-clock limit, where the sample after it finds the
// limit exceeded. A wait of n ms starting at a reading of the clock ends at
// a reading at least n ms later, however the clock rounds.
DWORD WaitTimeOut(const CProcess& p, DWORD nPollMs) {
  if (p.nWallLimit == 0) return nPollMs;
  const long long nElapsedMs = (WallClock() - p.nStartClock) * 1000 / WALL_CLOCKS_PER_SEC;
  const long long nLeftMs = static_cast<long long>(p.nWallLimit) + 1 - nElapsedMs;
  if (nLeftMs <= 0) return 0;
  return static_cast<unsigned long long>(nLeftMs) < nPollMs ? static_cast<DWORD>(nLeftMs)
                                                            : nPollMs;
}

}  // namespace

#ifdef _WIN32
// On Windows the runtime splits the runner's command line into argv before
// main, and with this set it also replaces an argument with wildcards by
// the names of the files it matches, as a shell does elsewhere (MinGW's
// runtime leaves it off unless a program sets it).
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
  const int r = par.read(argc, argv);
  if (r != READ_OK) {
    return ExitCode(r == READ_USAGE || r == READ_LICENSE || r == READ_VERSION ? 0 : r);
  }

  // Before anything of the run: a folder the result cannot be written to
  // must not cost a whole run first.
  const int nResultError = OpenResultFile();
  if (nResultError != 0) return ExitCode(nResultError);

  // From here on Ctrl-C, SIGTERM and SIGHUP end the run, not the runner.
  if (!HoldStopSignals()) {
    PrintStepMsg("Error in HoldStopSignals: ");
    return FailedRunExitCode(PrintLastErrorMsg(stderr));
  }

  CProcess p;
  if (par.aPar[PAR_MEMORY].bSet) p.nMemLimit = MemoryLimitBytes(par.aPar[PAR_MEMORY].nValue);
  // A negative time limit keeps its 32-bit pattern too: -t -5 is 4294967291 ms.
  if (par.aPar[PAR_TIME].bSet) p.nTimeLimit = static_cast<uint32_t>(par.aPar[PAR_TIME].nValue);
  // Unlike -t, -w of 0 or less sets no limit.
  if (par.aPar[PAR_WALL].bSet && par.aPar[PAR_WALL].nValue > 0) {
    p.nWallLimit = static_cast<uint64_t>(par.aPar[PAR_WALL].nValue);
    UseFineTimeOuts();
  }

  // The interval is only ever changed together with a memory limit; -poll -1
  // then reaches the wait as INFINITE, which waits for the child's end.
  DWORD nPollMs = kDefaultPollMs;
  if (par.aPar[PAR_MEMORY].bSet && par.aPar[PAR_POLL].bSet) {
    nPollMs = static_cast<DWORD>(par.aPar[PAR_POLL].nValue);
  }

  // Where the platform can, a limit crossed between two samples ends the
  // wait at once. -poll -1 asks for no stop before the child's end.
  if (nPollMs != INFINITE) SetChildProcessLimits(p.nMemLimit, p.nTimeLimit);

  const int e = p.start(par.szCommLine);
  if (e != 0) return FailedRunExitCode(e);

  // A stop signal ends the wait early, and the child as a breach would.
  while (!p.bFinished) {
    WaitForSingleObject(p.pi.hProcess, WaitTimeOut(p, nPollMs));
    p.odczytajZuzycie();
    if (!p.bFinished && (p.nStatus != 0 || StopSignal() != 0)) p.stop();
  }
  p.endTree();

  if (par.aPar[PAR_IN].bSet) CloseHandle(p.si.hStdInput);
  if (par.aPar[PAR_OUT].bSet) CloseHandle(p.si.hStdOutput);
  if (par.aPar[PAR_ERR].bSet) CloseHandle(p.si.hStdError);
  if (par.aPar[PAR_VERBOSE].bSet) p.reportStacks(stderr);
  // Complete before the report line shows, for whoever waits on that line.
  WriteResultFile(&p);
  p.report(stderr);
  // After a stop signal, the code a shell gives a death by that signal;
  // a result file that could not be written wins.
  const int nSignal = StopSignal();
  return ExitCode(nSignal != 0 ? 128 + nSignal : 0);
}
