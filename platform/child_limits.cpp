// SetChildProcessLimits: this program's own call, not a Windows one.
#include "child_limits.h"

#include "windows_api.h"

namespace {
platform::ChildLimits next_child_limits;
}  // namespace

void SetChildProcessLimits(uint64_t nMemLimit, uint64_t nUserTimeLimit) {
  next_child_limits.memory_bytes = nMemLimit;
  next_child_limits.user_time_ms = nUserTimeLimit;
}

const platform::ChildLimits& platform::NextChildLimits() { return next_child_limits; }
