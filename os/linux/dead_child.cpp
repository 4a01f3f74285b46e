#include "dead_child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "watch/monotonic_clock.h"
#include "watch/proc_file.h"
#include "watch/proc_stat.h"

namespace platform {

bool EveryThreadEnded(pid_t pid, int* status) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  const int task_dir = OpenProcFileAt(AT_FDCWD, path);
  if (task_dir < 0) return false;
  bool ended = true;
  int main_status = 0, other_status = 0;
  const bool listed = ForEachThreadBut(task_dir, 0, [&](const char* thread) {
    char stat_path[300];
    snprintf(stat_path, sizeof stat_path, "%s/stat", thread);
    ProcStat stat;
    // A thread whose file is gone has been reaped meanwhile. One that is
    // dead ('X') is being released, and the wait will report its process
    // once it is: it is waited for, so that whoever looks after this sees
    // what the wait reports. A zombie that is not the main thread is one a
    // tracer holds; the main thread is reported as it becomes one.
    if (!ReadProcStat(task_dir, stat_path, &stat)) return false;
    ended = stat.state == 'Z';
    if (atoi(thread) == pid) {
      main_status = stat.exit_status;
    } else if (other_status == 0) {
      other_status = stat.exit_status;
    }
    return !ended;
  });
  close(task_dir);
  if (!listed || !ended) return false;
  if (status != nullptr) *status = main_status != 0 ? main_status : other_status;
  return true;
}

bool AwaitDeath(int fd, pid_t pid, int timeout_ms) {
  const int64_t give_up = MonotonicNs() + int64_t{timeout_ms} * 1000000;
  // The pidfd tells of the usual end at once; the threads are looked at
  // between its waits, more seldom as the end takes longer (a large
  // process takes a while to free its memory).
  int step_ms = 1;
  for (;;) {
    const int64_t left_ms = (give_up - MonotonicNs()) / 1000000;
    const int64_t wait_ms = std::max<int64_t>(std::min<int64_t>(step_ms, left_ms), 0);
    pollfd child = {fd, POLLIN, 0};
    const int ready = poll(&child, 1, static_cast<int>(wait_ms));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (EveryThreadEnded(pid)) return true;
    if (left_ms <= 0) return false;
    step_ms = std::min(step_ms * 2, 50);
  }
}

}  // namespace platform
