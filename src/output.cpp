/*
 * Keeps state shared by the whole program: the first failed write's errno, the run error's text
 * and one hook. ExitCode lets a kept write error replace any code, and FailedRunExitCode runs the
 * hook first.
 */
#include "output.h"

#include <cerrno>

namespace {
int nWriteError = 0;
std::string sRunError;
void (*pfnFailedRunHook)() = nullptr;
}  // namespace

void KeepWriteError(int nError) {
  // An errno of 0 is kept as EIO, so the failure still shows.
  if (nWriteError == 0) nWriteError = nError != 0 ? nError : EIO;
}

void CheckWrite(FILE* f) {
  if (ferror(f)) KeepWriteError(errno);
}

int ExitCode(int nCode) {
  if (fflush(stdout) != 0 && nWriteError == 0) nWriteError = errno;
  CheckWrite(stdout);
  CheckWrite(stderr);
  return nWriteError != 0 ? nWriteError : nCode;
}

void KeepRunError(const char* szText) { sRunError += szText; }

const std::string& RunError() { return sRunError; }

void OnFailedRun(void (*pfnHook)()) { pfnFailedRunHook = pfnHook; }

int FailedRunExitCode(int nError) {
  if (pfnFailedRunHook != nullptr) pfnFailedRunHook();
  return ExitCode(nError);
}
