// The limits the runner enforces on the child it creates next, as it told
// them through SetChildProcessLimits. CreateProcessA hands them to the new
// child's process object, so that the layer can act the moment one is
// crossed.
#ifndef ZORVIK_PLATFORM_CHILD_LIMITS_H
#define ZORVIK_PLATFORM_CHILD_LIMITS_H

#include <cstdint>

namespace platform {

struct ChildLimits {
  uint64_t memory_bytes = 0;  // 0: none
  uint64_t user_time_ms = 0;  // 0: none
};

// As last set by SetChildProcessLimits; all zero until then.
const ChildLimits& NextChildLimits();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_CHILD_LIMITS_H
