// The few Windows file services the result file is written with. On
// Windows this is the system's own headers; elsewhere this file declares
// just that subset and files.cpp beside it implements it.
#ifndef ZORVIK_PLATFORM_WINDOWS_API_H
#define ZORVIK_PLATFORM_WINDOWS_API_H

#ifdef _WIN32

#include <windows.h>

#else  // !_WIN32

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const char* LPCSTR;

#define TRUE 1
#define FALSE 0

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

// CreateFileA: access, sharing, disposition, attributes.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80

// GetFileAttributesA: what a path names. Here a device is also a FIFO or a
// socket, and a reparse point a symbolic link.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_DEVICE 0x40
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400

#define MOVEFILE_REPLACE_EXISTING 0x1

// The last errors this program tells apart, as the errno values they are.
#define ERROR_FILE_NOT_FOUND ENOENT
#define ERROR_FILE_EXISTS EEXIST

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Errors: the code is the errno of the step that failed, the same last
// error as the boundary's (os/failure.h).
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

// Files and handles.
HANDLE GetStdHandle(DWORD nStdHandle);
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);
BOOL CloseHandle(HANDLE hObject);
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, void* lpOverlapped);
DWORD GetFileAttributesA(LPCSTR lpFileName);
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
BOOL DeleteFileA(LPCSTR lpFileName);
DWORD GetCurrentProcessId(void);

#endif  // _WIN32

#endif  // ZORVIK_PLATFORM_WINDOWS_API_H
