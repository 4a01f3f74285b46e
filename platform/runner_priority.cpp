#include "runner_priority.h"

#include <sched.h>

namespace platform {
namespace {

// The runner's own scheduling while raised.
struct Saved {
  bool raised = false;
  int policy = SCHED_OTHER;
  sched_param param = {};
};
Saved saved;

bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

}  // namespace

void RunAboveRealTimeChild(int child_priority) {
  if (saved.raised) return;
  const int policy = sched_getscheduler(0);
  sched_param param;
  if (policy < 0 || sched_getparam(0, &param) != 0) return;
  // Already above it, say under chrt: nothing to do.
  if (IsRealTime(policy) && param.sched_priority > child_priority) return;
  sched_param above = {};
  above.sched_priority = child_priority + 1;
  if (sched_setscheduler(0, SCHED_FIFO, &above) != 0) return;  // not allowed here
  saved.raised = true;
  saved.policy = policy;
  saved.param = param;
}

void SettleRunnerPriority(pid_t child) {
  if (saved.raised && !IsRealTime(sched_getscheduler(child))) LowerRunnerPriority();
}

void LowerRunnerPriority() {
  if (!saved.raised) return;
  sched_setscheduler(0, saved.policy, &saved.param);
  saved.raised = false;
}

}  // namespace platform
