// This program's own calls on Windows, answered through the system's.
// Built on Windows alone: elsewhere the layer implements them.
#include "windows_api.h"

// An exit code is all Windows keeps of a process's end. TerminateProcess
// returns before the process has gone: its end is waited for, a while.
BOOL GetProcessEnding(HANDLE hProcess, DWORD* lpExitCode, int* lpSignal, BOOL* lpCoreDumped) {
  const DWORD nWait = WaitForSingleObject(hProcess, 5000);
  if (nWait == WAIT_TIMEOUT) SetLastError(ERROR_TIMEOUT);
  if (nWait != WAIT_OBJECT_0 || !GetExitCodeProcess(hProcess, lpExitCode)) return FALSE;
  *lpSignal = 0;
  *lpCoreDumped = FALSE;
  return TRUE;
}

// The job's processes not named before, from its list of those running
// now: a process that came and went between two calls is never named.
// Windows keeps no command line of another process within reach: the
// name is its program's path.
BOOL TakeNewJobProcess(HANDLE hJob, DWORD* lpProcessId, LPSTR lpName, DWORD nSize) {
  static DWORD aNamed[4096];
  static DWORD nNamed = 0;
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[1023];
  } ids = {};
  if (!QueryInformationJobObject(hJob, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return FALSE;
  }
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
    const DWORD nId = static_cast<DWORD>(ids.list.ProcessIdList[i]);
    bool bNamed = false;
    for (DWORD j = 0; j < nNamed && !bNamed; ++j) bNamed = aNamed[j] == nId;
    if (bNamed) continue;
    if (nNamed < sizeof aNamed / sizeof aNamed[0]) aNamed[nNamed++] = nId;
    *lpProcessId = nId;
    lpName[0] = '\0';
    HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, nId);
    if (hProcess != nullptr) {
      DWORD nLength = nSize;
      if (!QueryFullProcessImageNameA(hProcess, 0, lpName, &nLength)) lpName[0] = '\0';
      CloseHandle(hProcess);
    }
    return TRUE;
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}
