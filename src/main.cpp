// zorvik: runs a command line as a child process, watches its peak memory
// and user CPU time every polling interval, terminates it when a limit is
// exceeded, and ends with one report line on standard error.
#include <cstdint>
#include <cstdio>

#include "params.h"
#include "process.h"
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

}  // namespace

int main(int argc, char** argv) {
  const int r = par.read(argc, argv);
  if (r != READ_OK) {
    return r == READ_USAGE || r == READ_LICENSE || r == READ_VERSION ? 0 : r;
  }

  CProcess p;
  if (par.aPar[PAR_MEMORY].bSet) p.nMemLimit = MemoryLimitBytes(par.aPar[PAR_MEMORY].nValue);
  // A negative time limit keeps its 32-bit pattern too: -t -5 is 4294967291 ms.
  if (par.aPar[PAR_TIME].bSet) p.nTimeLimit = static_cast<uint32_t>(par.aPar[PAR_TIME].nValue);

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
  if (e != 0) return e;

  while (!p.bFinished) {
    WaitForSingleObject(p.pi.hProcess, nPollMs);
    p.odczytajZuzycie();
    if (p.nStatus != 0 && !p.bFinished) p.stop();
  }

  if (par.aPar[PAR_IN].bSet) CloseHandle(p.si.hStdInput);
  if (par.aPar[PAR_OUT].bSet) CloseHandle(p.si.hStdOutput);
  if (par.aPar[PAR_ERR].bSet) CloseHandle(p.si.hStdError);
  p.report(stderr);
  return 0;
}
