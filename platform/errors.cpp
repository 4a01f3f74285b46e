// The last-error value of the file calls. The code is the errno of the step that
// failed, so a program that exits with it exits with the Linux error number.
#include <errno.h>

#include "kernel_object.h"
#include "os/failure.h"
#include "windows_api.h"

// The same last error as the boundary's (os/failure.h).
DWORD GetLastError(void) { return static_cast<DWORD>(os::LastError()); }

void SetLastError(DWORD dwErrCode) { os::SetLastError(static_cast<int>(dwErrCode)); }

void platform::SetLastErrorFromErrno() { os::SetLastError(errno); }

