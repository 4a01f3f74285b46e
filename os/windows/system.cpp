// The rest of the boundary on Windows: errors, the runner's clock, its
// redirection files, and signals, which Windows has not.
#include <windows.h>
#include <time.h>

#include "os/clock.h"
#include "os/failure.h"
#include "os/files.h"
#include "os/stop_signals.h"

int os::LastError() { return static_cast<int>(GetLastError()); }

void os::SetLastError(int code) { ::SetLastError(static_cast<DWORD>(code)); }

// The system's text ends in CR LF, and the runner writes through streams
// in text mode, which turn a line feed into CR LF again: the text is given
// with a plain line feed.
std::string os::ErrorText(int code) {
  char* szText = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                     FORMAT_MESSAGE_FROM_SYSTEM,
                 nullptr, static_cast<DWORD>(code), LANG_USER_DEFAULT,
                 reinterpret_cast<LPSTR>(&szText), 0, nullptr);
  std::string text = szText != nullptr ? szText : "";
  LocalFree(szText);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + "\n";
}

// The runtime's clock() is wall-clock time on Windows.
long long os::WallClockMs() { return static_cast<long long>(clock()) * 1000 / CLOCKS_PER_SEC; }

void os::SleepMs(uint32_t ms) { Sleep(ms); }

// A wait's time-out is counted in the system timer's ticks, 15.6 ms by
// default: 1 ms ticks, for the rest of this program's life (winmm).
void os::UseFineTimeOuts() { timeBeginPeriod(1); }

// Several runs may read one input file at once; an output file is the
// run's alone.
os::Failure os::OpenStdFile(int n, const char* path, File* file) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  const bool bInput = n == 0;
  HANDLE h = CreateFileA(path, bInput ? GENERIC_READ : GENERIC_WRITE, bInput ? FILE_SHARE_READ : 0,
                         &sa, bInput ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed("CreateFile", static_cast<int>(GetLastError()));
  *file = reinterpret_cast<File>(h);
  return Failure();
}

void os::CloseFile(File file) {
  if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool os::RegularFileSize(File file, uint64_t* bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER size;
  if (file == kNoFile || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) return false;
  *bytes = static_cast<uint64_t>(size.QuadPart);
  return true;
}

os::Failure os::HoldStopSignals() { return Failure(); }

int os::StopSignal() { return 0; }
