// zorvik: runs a command line as a child process, watches its peak memory
// and user CPU time every polling interval, terminates it when a limit is
// exceeded, and ends with one report line on standard error.
#include <cstdint>
#include <cstdio>

#include "os/clock.h"
#include "os/stop_signals.h"
#include "output.h"
#include "params.h"
#include "process.h"
#include "result_file.h"

namespace {

const uint32_t kDefaultPollMs = 100;
// Windows counts a wait's time-out in the system timer's ticks, 15.6 ms
// unless a program asks for finer ones: an interval below it needs them.
const uint32_t kCoarseTickMs = 16;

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
uint32_t WaitTimeOut(const CProcess& p, uint32_t nPollMs) {
  if (p.nWallLimit == 0) return nPollMs;
  const long long nElapsedMs = os::WallClockMs() - p.nStartClock;
  const long long nLeftMs = static_cast<long long>(p.nWallLimit) + 1 - nElapsedMs;
  if (nLeftMs <= 0) return 0;
  return static_cast<unsigned long long>(nLeftMs) < nPollMs ? static_cast<uint32_t>(nLeftMs)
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
  const os::Failure failure = os::HoldStopSignals();
  if (failure) {
    PrintFailureMsg(failure);
    return FailedRunExitCode(PrintLastErrorMsg(stderr));
  }

  CProcess p;
  if (par.aPar[PAR_MEMORY].bSet) p.nMemLimit = MemoryLimitBytes(par.aPar[PAR_MEMORY].nValue);
  // A negative time limit keeps its 32-bit pattern too: -t -5 is 4294967291 ms.
  if (par.aPar[PAR_TIME].bSet) p.nTimeLimit = static_cast<uint32_t>(par.aPar[PAR_TIME].nValue);
  // Unlike -t, -w, -c and -f of 0 or less set no limit.
  if (par.aPar[PAR_WALL].bSet && par.aPar[PAR_WALL].nValue > 0) {
    p.nWallLimit = static_cast<uint64_t>(par.aPar[PAR_WALL].nValue);
  }
  if (par.aPar[PAR_CPU].bSet && par.aPar[PAR_CPU].nValue > 0) {
    p.nCpuLimit = static_cast<uint64_t>(par.aPar[PAR_CPU].nValue);
  }
  if (par.aPar[PAR_OUTPUT].bSet && par.aPar[PAR_OUTPUT].nValue > 0) {
    p.nOutputLimit = static_cast<uint64_t>(par.aPar[PAR_OUTPUT].nValue) * 1000000u;
  }
  // A task limit holds the whole tree; like -w, -p of 0 or less sets none.
  p.bTree = par.aPar[PAR_TREE].bSet || par.aPar[PAR_TASKS].bSet;
  if (par.aPar[PAR_TASKS].bSet && par.aPar[PAR_TASKS].nValue > 0) {
    p.nTaskLimit = static_cast<uint64_t>(par.aPar[PAR_TASKS].nValue);
  }

  // The interval is only ever changed together with a memory limit; -poll -1
  // then reaches the wait as no deadline, which waits for the child's end.
  uint32_t nPollMs = kDefaultPollMs;
  if (par.aPar[PAR_MEMORY].bSet && par.aPar[PAR_POLL].bSet) {
    nPollMs = static_cast<uint32_t>(par.aPar[PAR_POLL].nValue);
  }
  // The wall-clock limit is acted on at its time, not at a sample.
  if (p.nWallLimit != 0 || nPollMs < kCoarseTickMs) os::UseFineTimeOuts();

  // Where the platform can, a limit crossed between two samples ends the
  // wait at once. -poll -1 asks for no stop before the child's end.
  const int e = p.start(par.szCommLine, nPollMs != os::kNoDeadline);
  if (e != 0) return FailedRunExitCode(e);

  // A stop signal ends the wait early, and the child as a breach would.
  while (!p.bFinished) {
    p.wait(WaitTimeOut(p, nPollMs));
    p.odczytajZuzycie();
    if (!p.bFinished && (p.nStatus != 0 || os::StopSignal() != 0)) p.stop();
  }
  p.endTree();

  for (os::File file : p.aStdFiles) os::CloseFile(file);
  if (par.aPar[PAR_VERBOSE].bSet) p.reportStacks(stderr);
  // Complete before the report line shows, for whoever waits on that line;
  // and only once nothing of the child's runs any more (endTree above),
  // which could replace the file after it was written.
  WriteResultFile(&p);
  p.report(stderr);
  // After a stop signal, the code a shell gives a death by that signal;
  // a result file that could not be written wins.
  const int nSignal = os::StopSignal();
  return ExitCode(nSignal != 0 ? 128 + nSignal : 0);
}
