// The watch of one child: the files its figures are read from, opened once
// its program runs, and closed with it.
#include "memory_watch.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "notification_thread.h"

namespace platform {
namespace {

// A file of the child's /proc directory, kept open so that each reading is
// a single pread().
int OpenProcFile(pid_t pid, const char* name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  return open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool OpenWatchedChild(MemoryWatch* watch, pid_t pid) {
  watch->pid = pid;
  watch->statm_fd = OpenProcFile(pid, "statm");
  watch->task_dir_fd = OpenProcFile(pid, "task");
  watch->cmdline_fd = OpenProcFile(pid, "cmdline");
  watch->status_fd = OpenProcFile(pid, "status");
  return watch->statm_fd >= 0 && watch->task_dir_fd >= 0 && watch->cmdline_fd >= 0 &&
         watch->status_fd >= 0;
}

void CloseWatchedChild(MemoryWatch* watch) {
  StopNotificationThread(watch);
  CloseThreadStacks(&watch->stacks);
  for (int* fd : {&watch->statm_fd, &watch->task_dir_fd, &watch->cmdline_fd, &watch->status_fd,
                  &watch->listener}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace platform
