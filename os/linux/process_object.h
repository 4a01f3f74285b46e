// What the runner holds of the child it started on Linux: its pidfd, its
// watch, its figures and its end. The child is never reaped before this
// object goes, so its pid (and /proc entry) cannot be reused meanwhile, and
// its final figures stay readable while it is a zombie.
#ifndef ZORVIK_PLATFORM_PROCESS_OBJECT_H
#define ZORVIK_PLATFORM_PROCESS_OBJECT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "os/run_limits.h"
#include "watch/memory_watch.h"

namespace platform {

struct CpuTimer;

struct ProcessObject {
  ProcessObject() = default;
  // Reaps the child if it has ended; a child still running is left to run.
  ~ProcessObject();
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;

  int fd = -1;         // the child's pidfd, once created
  pid_t pid = 0;
  int stat_fd = -1;    // /proc/PID/stat: the user/kernel split of the CPU time
  int signal_fd = -1;  // the wait's signals (wait_signals.h), from the first wait on
  Limits limits;       // those a wait ends on as soon as one is crossed
  MemoryWatch watch;   // its committed memory, and under a tree the tree's
  // Why the watch is not exact, when it is not; empty when it is.
  std::string sampled_reason;

  bool ended = false;       // its end has been seen and final figures read
  bool terminated = false;  // stopped by the runner
  bool finished = false;    // its tree ended and its watch let go
  // How it ended, once known: CLD_EXITED with its exit status, or
  // CLD_KILLED or CLD_DUMPED with the signal; 0 before.
  int end_code = 0;
  int end_status = 0;
  CpuTimer* cpu_timer = nullptr;  // wakes the wait when the time limit nears

  // The peak resident set the kernel kept of the ended child, in bytes,
  // when it is the child's own (resident_peak.h); 0 otherwise.
  uint64_t kernel_resident_peak = 0;

  // CPU times in nanoseconds, never falling from one reading to the next.
  uint64_t user_ns = 0;
  uint64_t kernel_ns = 0;
};

}  // namespace platform

#endif  // ZORVIK_PLATFORM_PROCESS_OBJECT_H
