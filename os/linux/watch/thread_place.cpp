/*
 * Classifies a thread against a call it was let go on by reading its /proc files in turn: wchan
 * first, then stat or syscall as wchan requires; RunTimeOfThread reads its schedstat.
 */
#include "thread_place.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "proc_file.h"
#include "proc_stat.h"
#include "received_calls.h"

namespace platform {
namespace {

// Reads one of the thread's files into `text`; false when it is gone.
bool ReadThreadFile(int dir_fd, pid_t thread, const char* name, char* text, size_t size) {
  char path[48];
  // With a task folder the path is relative to `dir_fd`; with AT_FDCWD it is absolute under /proc.
  snprintf(path, sizeof path, dir_fd == AT_FDCWD ? "/proc/%d/%s" : "%d/%s",
           static_cast<int>(thread), name);
  return ReadProcFile(dir_fd, path, text, size) > 0;
}

}  // namespace

ThreadPlace PlaceOfThread(int dir_fd, pid_t thread, long number, ReceivedCalls* received) {
  char text[64];
  if (!ReadThreadFile(dir_fd, thread, "wchan", text, sizeof text)) return ThreadPlace::kElsewhere;
  if (strncmp(text, "seccomp_", 8) == 0) {
    char path[48];
    snprintf(path, sizeof path, dir_fd == AT_FDCWD ? "/proc/%d/stat" : "%d/stat",
             static_cast<int>(thread));
    ProcStat stat;
    if (!ReadProcStat(dir_fd, path, &stat)) return ThreadPlace::kElsewhere;
    // Any state but 'D' is the interruptible wait of a call not yet taken from the listener.
    if (stat.state != 'D') return ThreadPlace::kAtNextCall;
    const bool taken = received != nullptr && HasReceivedCallOf(received, thread);
    // In 'D', a call still held as received is the next call, taken; otherwise the thread waits on
    // the lock after its answer.
    return taken ? ThreadPlace::kAtNextCall : ThreadPlace::kInCall;
  }
  // A vfork() parent waits for its child here.
  if (strcmp(text, "kernel_clone") == 0) return ThreadPlace::kElsewhere;
  if (strcmp(text, "0") == 0) return ThreadPlace::kRunning;
  if (!ReadThreadFile(dir_fd, thread, "syscall", text, sizeof text)) return ThreadPlace::kElsewhere;
  if (strncmp(text, "running", 7) == 0) return ThreadPlace::kRunning;
  // The syscall file starts with the call's number, for example "57 …" against 57 gives kInCall.
  return strtol(text, nullptr, 10) == number ? ThreadPlace::kInCall : ThreadPlace::kElsewhere;
}

int64_t RunTimeOfThread(int dir_fd, pid_t thread) {
  char text[64];
  if (!ReadThreadFile(dir_fd, thread, "schedstat", text, sizeof text)) return -1;
  // The first field of schedstat is the time on CPU.
  return strtoll(text, nullptr, 10);
}

}  // namespace platform
