// The -json file on Windows: a new file beside it, moved over it. The path
// is followed anew at the end: Windows names no folder by a handle here.
#define _CRT_RAND_S  // rand_s: the system's random numbers
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>
#include <vector>

#include "os/result_store.h"

namespace os {
namespace {

std::string given_path;
bool prepared = false;
// A path written in place, opened before the run.
HANDLE in_place = INVALID_HANDLE_VALUE;

// A failure of `step`, with the last error as its code.
Failure FailedWithLastError(const char* step) {
  return Failed(step, static_cast<int>(GetLastError()));
}

// A regular file, or none yet: it can be replaced at once by a whole new
// one, so that a reader never sees half a result.
bool IsReplaceable(const char* path, bool* exists) {
  const DWORD attributes = GetFileAttributesA(path);
  *exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!*exists) return GetLastError() == ERROR_FILE_NOT_FOUND;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                        FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The disk file a path names: its volume and index; where there is none
// yet, its full name, which Windows compares without regard to case.
struct FileKey {
  DWORD volume = 0, index_high = 0, index_low = 0;
  std::string full_name;  // empty for a file that exists
};

bool KeyOf(const char* path, FileKey* key) {
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk_file = GetFileType(h) == FILE_TYPE_DISK &&
                           GetFileInformationByHandle(h, &info) &&
                           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    if (!disk_file) return false;
    key->volume = info.dwVolumeSerialNumber;
    key->index_high = info.nFileIndexHigh;
    key->index_low = info.nFileIndexLow;
    return true;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  char full[MAX_PATH];
  const DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return false;
  key->full_name = full;
  return true;
}

// Whether `path` is one of the redirection files: replacing it would take
// the child's output away from it, or its input from under it.
bool NamesARedirection(const char* path, const std::vector<const char*>& redirections) {
  FileKey key;
  if (!KeyOf(path, &key)) return false;
  for (const char* redirection : redirections) {
    FileKey other;
    if (KeyOf(redirection, &other) && other.volume == key.volume &&
        other.index_high == key.index_high && other.index_low == key.index_low &&
        lstrcmpiA(other.full_name.c_str(), key.full_name.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

// A new file beside the result file, under a name no other process can
// know in advance; INVALID_HANDLE_VALUE, with the last error set, when none
// can be made.
HANDLE CreateTemporary(std::string* temporary) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return INVALID_HANDLE_VALUE;
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", high, low);
    *temporary = given_path + suffix;
    HANDLE h = CreateFileA(temporary->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Writes all of text and closes the file; what another wrote past its end
// in a disk file goes.
Failure WriteAndClose(HANDLE h, const std::string& text) {
  Failure error;
  DWORD written = 0;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    error = FailedWithLastError("writing it");
  } else if (GetFileType(h) == FILE_TYPE_DISK && !SetEndOfFile(h)) {
    error = FailedWithLastError("cutting it to length");
  }
  if (!CloseHandle(h) && !error) error = FailedWithLastError("closing it");
  return error;
}

}  // namespace

Failure PrepareResultStore(const char* path, const std::vector<const char*>& redirections) {
  if (NamesARedirection(path, redirections)) {
    return Failed("naming a redirection file", ERROR_SHARING_VIOLATION);
  }
  given_path = path;
  bool exists = false;
  // An empty name is none of them: it is left to fail when opened.
  if (path[0] == '\0' || !IsReplaceable(path, &exists)) {
    in_place = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in_place == INVALID_HANDLE_VALUE) return FailedWithLastError("opening it");
    prepared = true;
    return Failure();
  }
  // Tried now, so that a folder no file can be made in costs no run.
  std::string temporary;
  HANDLE h = CreateTemporary(&temporary);
  if (h == INVALID_HANDLE_VALUE) return FailedWithLastError("making a file in its folder");
  CloseHandle(h);
  DeleteFileA(temporary.c_str());
  // Found there after this, whatever becomes of the run, an older file
  // would be taken for this run's.
  if (exists && !DeleteFileA(path)) return FailedWithLastError("removing the older file");
  prepared = true;
  return Failure();
}

Failure StoreResult(const std::string& text) {
  if (!prepared) return Failed("writing it", ERROR_INVALID_HANDLE);
  if (in_place != INVALID_HANDLE_VALUE) {
    const Failure error = WriteAndClose(in_place, text);
    in_place = INVALID_HANDLE_VALUE;
    return error;
  }
  std::string temporary;
  HANDLE h = CreateTemporary(&temporary);
  if (h == INVALID_HANDLE_VALUE) return FailedWithLastError("making a file in its folder");
  Failure error = WriteAndClose(h, text);
  if (!error &&
      !MoveFileExA(temporary.c_str(), given_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = FailedWithLastError("renaming it over its path");
  }
  if (error) DeleteFileA(temporary.c_str());
  return error;
}

}  // namespace os
