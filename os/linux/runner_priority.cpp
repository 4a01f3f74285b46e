#include "runner_priority.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace platform {
namespace {

// The runner's own scheduling while raised.
struct Saved {
  bool raised = false;
  int policy = SCHED_OTHER;
  sched_param param = {};
};
Saved saved;
bool slice_shortened = false;
bool prompt = false;  // WakeRunnerPromptly has done what it could

bool IsRealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// sched_setattr()'s argument as first published (SCHED_ATTR_SIZE_VER0),
// which the C library does not declare; the kernel's header for it clashes
// with <sched.h>. For an ordinary policy, sched_runtime asks for the slice.
struct SchedAttributes {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
static_assert(sizeof(SchedAttributes) == 48, "SCHED_ATTR_SIZE_VER0");
constexpr uint64_t kResetOnForkFlag = 1;  // SCHED_FLAG_RESET_ON_FORK

// The slice asked for: the shortest the kernel grants (0.1 ms).
constexpr uint64_t kShortSliceNs = 100000;

// Asks for `slice_ns` (0: the kernel's own) under the runner's present
// ordinary policy and nice value.
bool SetSlice(uint64_t slice_ns) {
  const int policy = sched_getscheduler(0);
  const int fair = policy & ~SCHED_RESET_ON_FORK;
  if (fair != SCHED_OTHER && fair != SCHED_BATCH) return false;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return false;
  SchedAttributes attributes = {};
  attributes.size = sizeof attributes;
  attributes.sched_policy = static_cast<uint32_t>(fair);
  if (policy & SCHED_RESET_ON_FORK) attributes.sched_flags = kResetOnForkFlag;
  attributes.sched_nice = nice;
  attributes.sched_runtime = slice_ns;
  return syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

}  // namespace

bool RunAboveRealTimeChild(int child_priority) {
  const int policy = sched_getscheduler(0);
  sched_param param;
  if (policy < 0 || sched_getparam(0, &param) != 0) return false;
  // Already above it, say under chrt, or raised before: nothing to do.
  if (IsRealTime(policy & ~SCHED_RESET_ON_FORK) && param.sched_priority > child_priority) {
    return true;
  }
  sched_param above = {};
  above.sched_priority = child_priority + 1;
  if (sched_setscheduler(0, SCHED_FIFO, &above) != 0) return false;  // not allowed here
  saved.raised = true;
  saved.policy = policy;
  saved.param = param;
  return true;
}

void SettleRunnerPriority(pid_t child) {
  if (saved.raised && !IsRealTime(sched_getscheduler(child))) LowerRunnerPriority();
}

void WakeRunnerPromptly() {
  if (prompt) return;
  prompt = true;
  // Above a child at an ordinary priority, which has none of the real-time
  // ones (see spawn.cpp).
  if (!RunAboveRealTimeChild(0)) slice_shortened = SetSlice(kShortSliceNs);
}

// Only asking again gives back the kernel's own slice: setting the policy
// keeps the one asked for.
void LowerRunnerPriority() {
  prompt = false;
  if (slice_shortened) {
    SetSlice(0);
    slice_shortened = false;
  }
  if (saved.raised) {
    sched_setscheduler(0, saved.policy, &saved.param);
    saved.raised = false;
  }
}

}  // namespace platform
