// i386's numbers, from the kernel's header for that ABI; alone in this file,
// as its names are the same as the native ones.
#if defined(__x86_64__)
#include <asm/unistd_32.h>
#include <linux/audit.h>

#include "watched_calls.h"

// Shadow stacks are for 64-bit processes only.
#ifndef __NR_map_shadow_stack
#define __NR_map_shadow_stack -1
#endif

namespace platform {

extern const WatchedCalls kI386Calls = {
    AUDIT_ARCH_I386,
    true,
    true,  // mmap is the old one; mmap2 takes its arguments in registers
#define ZORVIK_NUMBER(name) __NR_##name,
    ZORVIK_WATCHED_CALLS(ZORVIK_NUMBER)
#undef ZORVIK_NUMBER
};

}  // namespace platform
#endif
