// Files and handles: CreateFileA, GetStdHandle, CloseHandle, WriteFile,
// GetFileAttributesA, MoveFileExA, DeleteFileA, GetCurrentProcessId.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel_object.h"
#include "windows_api.h"

using platform::KernelObject;

namespace {

KernelObject standard_input(KernelObject::Kind::kFile, STDIN_FILENO);
KernelObject standard_output(KernelObject::Kind::kFile, STDOUT_FILENO);
KernelObject standard_error(KernelObject::Kind::kFile, STDERR_FILENO);

bool IsStandardObject(const KernelObject* object) {
  return object == &standard_input || object == &standard_output ||
         object == &standard_error;
}

}  // namespace

HANDLE GetStdHandle(DWORD nStdHandle) {
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: return platform::ToHandle(&standard_input);
    case STD_OUTPUT_HANDLE: return platform::ToHandle(&standard_output);
    case STD_ERROR_HANDLE: return platform::ToHandle(&standard_error);
  }
  SetLastError(EINVAL);
  return INVALID_HANDLE_VALUE;
}

// Opens read-only, write-only or both as the access asks, and always
// close-on-exec: a child receives only the handles passed to it in its
// startup block. Sharing is an advisory lock (flock) taken right after
// opening, so that it binds this process and others alike: a read-only open
// that shares reading (FILE_SHARE_READ) takes a shared lock, any other open
// an exclusive one, and an open that conflicts with a lock already held
// fails with EBUSY. Only regular files are locked: a device, FIFO, socket or
// terminal (/dev/null, /dev/stdout, a pipe) is shared by nature, as Windows
// applies no share modes to its null device. CREATE_ALWAYS truncates only
// once the lock is held, so the open that loses leaves the file intact;
// CREATE_NEW fails when the name exists, even as a symbolic link.
// Directories are refused, as Windows refuses to open them as files.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                   DWORD dwCreationDisposition, DWORD /*dwFlagsAndAttributes*/,
                   HANDLE /*hTemplateFile*/) {
  int flags = O_CLOEXEC | O_NOCTTY;
  const bool read = dwDesiredAccess & GENERIC_READ;
  const bool write = dwDesiredAccess & GENERIC_WRITE;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT; break;
    case OPEN_EXISTING: break;
    default: SetLastError(EINVAL); return INVALID_HANDLE_VALUE;
  }
  if (lpFileName == nullptr) {
    SetLastError(EFAULT);
    return INVALID_HANDLE_VALUE;
  }

  const int fd = open(lpFileName, flags, 0666);
  if (fd < 0) {
    platform::SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  auto fail = [fd](int error) {
    close(fd);
    SetLastError(static_cast<DWORD>(error));
    return INVALID_HANDLE_VALUE;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (S_ISREG(st.st_mode)) {
    const bool shared = (dwShareMode & FILE_SHARE_READ) && read && !write;
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    }
  }
  if (dwCreationDisposition == CREATE_ALWAYS && S_ISREG(st.st_mode) &&
      ftruncate(fd, 0) != 0) {
    return fail(errno);
  }
  return platform::ToHandle(new KernelObject(KernelObject::Kind::kFile, fd));
}

BOOL CloseHandle(HANDLE hObject) {
  KernelObject* object = platform::FromHandle(hObject);
  if (object == nullptr) {
    SetLastError(EBADF);
    return FALSE;
  }
  if (IsStandardObject(object)) {
    // Closing a standard handle closes the stream itself, as on Windows.
    if (object->fd >= 0 && close(object->fd) != 0) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    object->fd = -1;
    return TRUE;
  }
  const int fd = object->fd;
  const bool is_file = object->kind == KernelObject::Kind::kFile;
  delete object;  // a process object reaps its child and closes its descriptors
  if (is_file && close(fd) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, void* lpOverlapped) {
  KernelObject* object = platform::FromHandle(hFile);
  if (object == nullptr || object->kind != KernelObject::Kind::kFile || object->fd < 0) {
    SetLastError(EBADF);
    return FALSE;
  }
  if (lpNumberOfBytesWritten == nullptr || lpOverlapped != nullptr) {
    SetLastError(EINVAL);
    return FALSE;
  }
  // A pipe may take less than all at once; Windows writes all before it
  // returns.
  const char* data = static_cast<const char*>(lpBuffer);
  DWORD written = 0;
  while (written < nNumberOfBytesToWrite) {
    const ssize_t n = write(object->fd, data + written, nNumberOfBytesToWrite - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *lpNumberOfBytesWritten = written;
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    written += static_cast<DWORD>(n);
  }
  *lpNumberOfBytesWritten = written;
  return TRUE;
}

// The name itself, not what a symbolic link points to, as Windows reports a
// link as a reparse point.
DWORD GetFileAttributesA(LPCSTR lpFileName) {
  struct stat st;
  if (lpFileName == nullptr || lstat(lpFileName, &st) != 0) {
    if (lpFileName == nullptr) errno = EFAULT;
    platform::SetLastErrorFromErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_NORMAL;
  return FILE_ATTRIBUTE_DEVICE;
}

// Only what this program asks for: a file replacing another within one
// file system, which rename() does at once, so that the new name shows
// either the old file or the whole new one, never a part.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr ||
      dwFlags != MOVEFILE_REPLACE_EXISTING) {
    SetLastError(EINVAL);
    return FALSE;
  }
  if (rename(lpExistingFileName, lpNewFileName) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr || unlink(lpFileName) != 0) {
    if (lpFileName == nullptr) errno = EFAULT;
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
