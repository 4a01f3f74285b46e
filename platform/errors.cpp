// The last-error value and its text. The code is the errno of the step that
// failed, so a program that exits with it exits with the Linux error number.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kernel_object.h"
#include "windows_api.h"

namespace {
thread_local DWORD last_error = 0;
}  // namespace

DWORD GetLastError(void) { return last_error; }

void SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

void platform::SetLastErrorFromErrno() { last_error = static_cast<DWORD>(errno); }

// Only the system's own texts are supported (FORMAT_MESSAGE_FROM_SYSTEM with
// an allocated buffer), which is all this program asks for. The text ends
// with a newline as the system's messages do on Windows.
DWORD FormatMessageA(DWORD dwFlags, const void* /*lpSource*/, DWORD dwMessageId,
                     DWORD /*dwLanguageId*/, LPSTR lpBuffer, DWORD /*nSize*/,
                     void* /*Arguments*/) {
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || lpBuffer == nullptr) {
    last_error = EINVAL;
    return 0;
  }
  char buffer[256];
  // The GNU strerror_r returns the text, in buffer or in static storage;
  // unknown numbers give "Unknown error N".
  std::string text = strerror_r(static_cast<int>(dwMessageId), buffer, sizeof buffer);
  text += '\n';
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) {
    last_error = ENOMEM;
    return 0;
  }
  memcpy(copy, text.c_str(), text.size() + 1);
  *reinterpret_cast<char**>(lpBuffer) = copy;
  return static_cast<DWORD>(text.size());
}

void* LocalFree(void* hMem) {
  free(hMem);
  return nullptr;
}
