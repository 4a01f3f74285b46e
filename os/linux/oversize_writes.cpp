/*
 * Turns the output limit into the child's file-size rlimit, capped by this program's own hard
 * limit, and reports whether the child or a seen process of its tree died of SIGXFSZ.
 */
#include "oversize_writes.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "process_object.h"
#include "watch/process_tree.h"

bool platform::ChildFileSizeLimit(uint64_t bytes, rlimit* limit) {
  if (bytes == 0) return false;
  rlimit own;
  rlim_t most = static_cast<rlim_t>(bytes);
  if (getrlimit(RLIMIT_FSIZE, &own) == 0 && own.rlim_max != RLIM_INFINITY) {
    // Asking for 1000000 bytes under a hard limit of 4096 gives 4096, soft and hard alike.
    most = std::min(most, own.rlim_max);
  }
  limit->rlim_cur = limit->rlim_max = most;
  return true;
}

bool platform::EndedByOversizeWrite(ProcessObject* process) {
  // Killed by this program, it ended by SIGKILL.
  const bool child = (process->end_code == CLD_KILLED || process->end_code == CLD_DUMPED) &&
                     process->end_status == SIGXFSZ;
  return child || (process->watch.tree != nullptr &&
                   TreeEndedByOversizeWrite(process->watch.tree));
}
