// What /proc/PID/stat (or a thread's /proc/PID/task/TID/stat) says of a
// process: the fields the layer uses, parsed in one place.
#ifndef ZORVIK_PLATFORM_WATCH_PROC_STAT_H
#define ZORVIK_PLATFORM_WATCH_PROC_STAT_H

#include <stdint.h>
#include <sys/types.h>

namespace platform {

struct ProcStat {
  char state = 'X';  // R, S, D, T, t, Z, X, ...
  pid_t parent = 0;
  // Page faults of the children it has reaped: any child that ran had some.
  uint64_t children_minor_faults = 0, children_major_faults = 0;
  uint64_t user_ticks = 0, kernel_ticks = 0;
  // The times of the children it has reaped, theirs included, in ticks.
  uint64_t children_user_ticks = 0, children_kernel_ticks = 0;
  long threads = 0;
  // When it started, in ticks since boot: with its pid, names one process.
  uint64_t start_ticks = 0;
  // Once the thread has ended, its end as a wait reports it (a wait status:
  // the exit code shifted left 8, or the signal); 0 before, and where the
  // kernel does not show it (before Linux 3.5, or to another user).
  int exit_status = 0;
};

// Parses the file's text; false when it is not such a line.
bool ParseProcStat(const char* text, ProcStat* stat);

// Reads and parses the file `path` (relative to `dir_fd`, or AT_FDCWD);
// false when it cannot be read (the process or thread is gone).
bool ReadProcStat(int dir_fd, const char* path, ProcStat* stat);

// The same from such a file kept open.
bool ReadKeptProcStat(int fd, ProcStat* stat);

// Where the heap starts (start_brk, field 47 of such a file); 0 when the
// file cannot be read or shows none (a process whose memory the reader
// may not see).
uint64_t ReadHeapStart(int dir_fd, const char* path);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_PROC_STAT_H
