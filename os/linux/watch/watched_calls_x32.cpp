// x32's numbers, from the kernel's header for that ABI: each has
// __X32_SYSCALL_BIT set, and a few calls have numbers of their own.
#if defined(__x86_64__)
// asm/unistd.h, where this bit is defined, would bring the native numbers.
#ifndef __X32_SYSCALL_BIT
#define __X32_SYSCALL_BIT 0x40000000
#endif
#include <asm/unistd_x32.h>
#include <linux/audit.h>

#include "watched_calls.h"

// x32 has the native calls but for these: shadow stacks are for 64-bit
// processes, and the other three are i386's alone.
#ifndef __NR_map_shadow_stack
#define __NR_map_shadow_stack -1
#endif
#ifndef __NR_mmap2
#define __NR_mmap2 -1
#endif
#ifndef __NR_ipc
#define __NR_ipc -1
#endif
#ifndef __NR_fcntl64
#define __NR_fcntl64 -1
#endif

namespace platform {

extern const WatchedCalls kX32Calls = {
    AUDIT_ARCH_X86_64,
    false,
    false,
#define ZORVIK_NUMBER(name) __NR_##name,
    ZORVIK_WATCHED_CALLS(ZORVIK_NUMBER)
#undef ZORVIK_NUMBER
};

}  // namespace platform
#endif
