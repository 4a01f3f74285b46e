#include "output.h"

#include <cerrno>

namespace {
int nWriteError = 0;
}  // namespace

void KeepWriteError(int nError) {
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
