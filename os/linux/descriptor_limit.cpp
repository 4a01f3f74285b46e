/*
 * Raises the soft open-file limit to the hard one only once, and keeps the limit it found only
 * after setrlimit succeeds.
 */
#include "descriptor_limit.h"

namespace platform {
namespace {

bool raised = false;
rlimit starting = {};

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit;
  // Already at the hard limit, nothing changes and StartingDescriptorLimit stays false.
  if (raised || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  const rlimit found = limit;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  starting = found;
  raised = true;
}

bool StartingDescriptorLimit(rlimit* limit) {
  if (!raised) return false;
  *limit = starting;
  return true;
}

}  // namespace platform
