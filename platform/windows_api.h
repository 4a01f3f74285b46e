// The few Windows process, file and error services that zorvik is written
// against. On Windows this is the system's own headers; elsewhere this file
// declares just the subset zorvik uses and the platform layer beside it
// implements it with the host kernel's interfaces.
#ifndef ZORVIK_PLATFORM_WINDOWS_API_H
#define ZORVIK_PLATFORM_WINDOWS_API_H

#ifdef _WIN32

#include <windows.h>
#include <psapi.h>
#include <time.h>

// The runtime's clock() is wall-clock time on Windows.
inline long long WallClock() { return clock(); }
#define WALL_CLOCKS_PER_SEC CLOCKS_PER_SEC

// This program's own calls (see below); Windows has nothing to do with them.
inline void SetChildProcessLimits(unsigned long long, unsigned long long) {}
inline BOOL HoldStopSignals(void) { return TRUE; }
inline int StopSignal(void) { return 0; }

// A wait's time-out is counted in the system timer's ticks, 15.6 ms by
// default: 1 ms ticks, for the rest of this program's life (winmm).
inline void UseFineTimeOuts(void) { timeBeginPeriod(1); }

// This program's own calls that Windows answers through its own
// (windows_own_calls.cpp).
BOOL GetProcessEnding(HANDLE hProcess, DWORD* lpExitCode, int* lpSignal, BOOL* lpCoreDumped);
BOOL TakeNewJobProcess(HANDLE hJob, DWORD* lpProcessId, LPSTR lpName, DWORD nSize);

// A thread's stack commits as it is used, as all memory does: no part of
// the figure is told apart.
inline BOOL GetThreadStacksShare(HANDLE, SIZE_T*) { return FALSE; }

#else  // !_WIN32

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;

#define TRUE 1
#define FALSE 0

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu

// Results of WaitForSingleObject.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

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

// CreateProcessA: priority classes carried in the creation flags.
#define IDLE_PRIORITY_CLASS 0x00000040u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u

#define STARTF_USESTDHANDLES 0x00000100u

// CreateProcessA: the process's first thread waits for ResumeThread. Here
// its program is started, and its first watched call waits instead; its
// filter stops every call that starts a process from the first, so that a
// job it is put in meanwhile misses none.
#define CREATE_SUSPENDED 0x00000004u

// FormatMessageA.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_USER_DEFAULT 0x0400u

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Only the members of the startup block that this program sets.
typedef struct _STARTUPINFOA {
  DWORD cb;
  DWORD dwFlags;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Byte counts. Here PagefileUsage is the process's private committed memory
// (data segment, heap, private mappings and stack, touched or not),
// WorkingSetSize its resident memory, PeakPagefileUsage the largest
// PagefileUsage seen for the process during its whole life.
typedef struct _PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

// A time in 100-nanosecond units, split in two 32-bit halves.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

// Errors: the code is the errno of the step that failed.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);
DWORD FormatMessageA(DWORD dwFlags, const void* lpSource, DWORD dwMessageId,
                     DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                     void* Arguments);
void* LocalFree(void* hMem);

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

// Processes.
DWORD GetCurrentProcessId(void);
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime,
                     LPFILETIME lpExitTime, LPFILETIME lpKernelTime,
                     LPFILETIME lpUserTime);
BOOL GetProcessMemoryInfo(HANDLE Process, PPROCESS_MEMORY_COUNTERS ppsmemCounters,
                          DWORD cb);
BOOL TerminateProcess(HANDLE hProcess, unsigned int uExitCode);
BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);

// Jobs: a process and every process it starts, measured and ended as one.
// Here a job holds one process, assigned while it is suspended; everything
// descended from it is the job's, those that were orphaned included (this
// program adopts them, as a child subreaper, from CreateJobObjectA on).
HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName);
BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);
DWORD ResumeThread(HANDLE hThread);
// Kills every process of the job and returns once they are gone, their
// zombies reaped.
BOOL TerminateJobObject(HANDLE hJob, unsigned int uExitCode);

// A count in 100-nanosecond units; only the whole of it.
typedef struct _LARGE_INTEGER {
  int64_t QuadPart;
} LARGE_INTEGER;

typedef enum _JOBOBJECTINFOCLASS {
  JobObjectBasicAccountingInformation = 1,
  JobObjectExtendedLimitInformation = 9,
} JOBOBJECTINFOCLASS;

// Only the members this program reads. The times are those of every
// process that has been in the job, ended ones included.
typedef struct _JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
  LARGE_INTEGER TotalUserTime;
  LARGE_INTEGER TotalKernelTime;
  DWORD TotalProcesses;   // every process that has been in the job
  DWORD ActiveProcesses;  // those still running
} JOBOBJECT_BASIC_ACCOUNTING_INFORMATION;

// Only the member this program reads: the peak over time of the sum of the
// committed memory of the job's processes, in bytes.
typedef struct _JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  SIZE_T PeakJobMemoryUsed;
} JOBOBJECT_EXTENDED_LIMIT_INFORMATION;

BOOL QueryInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                               LPVOID lpJobObjectInformation,
                               DWORD cbJobObjectInformationLength, DWORD* lpReturnLength);

// Not a Windows call: this program's own. The next process of the job not
// named before, with its pid and command line (on Windows, its program's
// path); FALSE when every one seen so far has been.
BOOL TakeNewJobProcess(HANDLE hJob, DWORD* lpProcessId, LPSTR lpName, DWORD nSize);

// Not a Windows call: this program's own. How the process ended, once it
// has ended or been terminated: when it ended by calling exit, *lpSignal is
// 0 and *lpExitCode its exit status; else *lpSignal is the signal that
// ended it (SIGKILL after TerminateProcess) and *lpCoreDumped tells whether
// it left a core. On Windows, where every process ends with an exit code,
// *lpSignal is always 0. FALSE, with the last error set, while it runs.
BOOL GetProcessEnding(HANDLE hProcess, DWORD* lpExitCode, int* lpSignal, BOOL* lpCoreDumped);

// Not a Windows call: this program's own. The part of PeakPagefileUsage
// that is thread stacks, counted by the pages they use (as Windows commits
// them): bytes, 0 when the child had none at its peak. On Windows, where
// no part is told apart, FALSE.
BOOL GetThreadStacksShare(HANDLE hProcess, SIZE_T* lpBytes);

// Wall-clock time since this program started, monotonic, in ticks of
// 1/WALL_CLOCKS_PER_SEC second. (The C library's clock() counts the
// process's CPU time here, not the elapsed time it counts on Windows.)
long long WallClock(void);
#define WALL_CLOCKS_PER_SEC 1000
void Sleep(DWORD dwMilliseconds);

// Not a Windows call: this program's own, and a no-op on Windows. Tells the
// layer the limits the runner enforces on the next child it creates: memory
// in bytes, user time in milliseconds, 0 for none. The layer may then end a
// wait on that child as soon as a figure crosses a limit, rather than at the
// end of the interval; the runner's loop samples and stops the child as
// after any wait. Without this call, no wait ends before its time-out or the
// child's end.
void SetChildProcessLimits(uint64_t nMemLimit, uint64_t nUserTimeLimit);

// Not a Windows call: this program's own. Asks that a wait end within a
// millisecond or so of its time-out, for a limit acted on at its time: on
// Windows it makes the system timer's ticks 1 ms. Waits here end that close
// to their time-outs already.
inline void UseFineTimeOuts(void) {}

// Not Windows calls: this program's own; on Windows HoldStopSignals does
// nothing and StopSignal answers 0.
// From HoldStopSignals on, no signal whose default action would end this
// program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time
// ones and the like; not the faults of its own code) ends it any more: each
// is held back until the next WaitForSingleObject, which it ends early, or
// until StopSignal asks for it; a signal this program was started with
// ignored or blocked is left so. New processes get them as this program got
// them. Returns FALSE, with the last error set, on failure.
BOOL HoldStopSignals(void);
// The number of the first of those signals to arrive, held back or not;
// 0 while none has.
int StopSignal(void);

#endif  // _WIN32

#endif  // ZORVIK_PLATFORM_WINDOWS_API_H
