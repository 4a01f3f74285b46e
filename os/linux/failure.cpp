// The last failure's code and the system's text for a code. The code is
// the errno of the step that failed, so a runner that exits with it exits
// with the Linux error number.
#include "os/failure.h"

#include <string.h>

namespace {
thread_local int last_error = 0;
}  // namespace

int os::LastError() { return last_error; }

void os::SetLastError(int code) { last_error = code; }

std::string os::ErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, in buffer or in static storage;
  // unknown numbers give "Unknown error N".
  std::string text = strerror_r(code, buffer, sizeof buffer);
  text += '\n';
  return text;
}
