#include "output.h"

#include <cerrno>

namespace {
int nWriteError = 0;
}  // namespace

void CheckWrite(FILE* f) {
  if (nWriteError == 0 && ferror(f)) nWriteError = errno != 0 ? errno : EIO;
}

int ExitCode(int nCode) {
  if (fflush(stdout) != 0 && nWriteError == 0) nWriteError = errno;
  CheckWrite(stdout);
  CheckWrite(stderr);
  return nWriteError != 0 ? nWriteError : nCode;
}
