// Reading /proc: a whole small file in one read() (the kernel produces such
// a file at once, so one read sees one moment of it), the children a thread
// has started, and the threads listed in a process's task folder.
#ifndef ZORVIK_PLATFORM_WATCH_PROC_FILE_H
#define ZORVIK_PLATFORM_WATCH_PROC_FILE_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "watch_failure.h"

namespace platform {

// Opens a file or folder of /proc for reading, relative to `dir_fd` (or
// AT_FDCWD). -1 with errno set when it cannot be; a failure for want of a
// descriptor is kept as the watch's (watch_failure.h).
inline int OpenProcFileAt(int dir_fd, const char* path) {
  const int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) NoteOpenFailure();
  return fd;
}

// Reads a small /proc file kept open, from its start, into `text`, at most
// size - 1 bytes, and ends it with a NUL. Returns the bytes read, or -1
// with errno set.
inline ssize_t ReadKeptProcFile(int fd, char* text, size_t size) {
  const ssize_t n = pread(fd, text, size - 1, 0);
  if (n < 0) return -1;
  text[n] = '\0';
  return n;
}

// Reads `path` (relative to the folder `dir_fd`, or AT_FDCWD) into `text`,
// at most size - 1 bytes, and ends it with a NUL. Returns the bytes read, 0
// for an empty file, -1 when it cannot be opened or read (the process or
// thread is gone).
inline ssize_t ReadProcFile(int dir_fd, const char* path, char* text, size_t size) {
  const int fd = OpenProcFileAt(dir_fd, path);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0) return -1;
  text[n] = '\0';
  return n;
}

// Adds the pids a /proc children file lists (the children a thread has
// started); false when the file is gone, with its thread.
inline bool ReadChildrenFile(const char* path, std::vector<pid_t>* children) {
  char text[8192];
  if (ReadProcFile(AT_FDCWD, path, text, sizeof text) < 0) return false;
  char* next = text;
  for (;;) {
    char* end;
    const long pid = strtol(next, &end, 10);
    if (end == next) return true;
    children->push_back(static_cast<pid_t>(pid));
    next = end;
  }
}

// Calls visit(name) with the name of each thread in the task folder
// `task_dir_fd` but `except`, until it returns true. False when the folder
// cannot be read (the process is gone).
template <typename Visit>
bool ForEachThreadBut(int task_dir_fd, pid_t except, Visit visit) {
  const int fd = openat(task_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) NoteOpenFailure();
  if (fd < 0) return false;
  DIR* threads = fdopendir(fd);
  if (threads == nullptr) {
    close(fd);
    return false;
  }
  char skipped[16];
  snprintf(skipped, sizeof skipped, "%d", static_cast<int>(except));
  while (const dirent* entry = readdir(threads)) {
    if (entry->d_name[0] == '.' || strcmp(entry->d_name, skipped) == 0) continue;
    if (visit(static_cast<const char*>(entry->d_name))) break;
  }
  closedir(threads);
  return true;
}

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_PROC_FILE_H
