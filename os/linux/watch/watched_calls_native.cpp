// The native ABI's numbers, from the kernel's header for it.
#if defined(__x86_64__) || defined(__aarch64__)
#include <asm/unistd.h>
#include <linux/audit.h>

#include "watched_calls.h"

// Newer than some headers still in use: Linux 6.6 (Debian 12 has 6.1's).
// The number is the same in x86_64's table and in the generic one arm64
// takes its numbers from.
#ifndef __NR_map_shadow_stack
#define __NR_map_shadow_stack 453
#endif
// Calls these ABIs do not have: an mmap taking its arguments from memory,
// the multiplexer of the System V calls and fcntl64 are i386's alone.
#ifndef __NR_mmap2
#define __NR_mmap2 -1
#endif
#ifndef __NR_ipc
#define __NR_ipc -1
#endif
// fcntl64 is fcntl of the 32-bit ABIs.
#ifndef __NR_fcntl64
#define __NR_fcntl64 -1
#endif
// arm64 starts processes with clone alone.
#ifndef __NR_fork
#define __NR_fork -1
#endif
#ifndef __NR_vfork
#define __NR_vfork -1
#endif
// x86's alone.
#ifndef __NR_arch_prctl
#define __NR_arch_prctl -1
#endif

namespace platform {

extern const WatchedCalls kNativeCalls = {
#if defined(__x86_64__)
    AUDIT_ARCH_X86_64,
#else
    AUDIT_ARCH_AARCH64,
#endif
    false,
    false,
#define ZORVIK_NUMBER(name) __NR_##name,
    ZORVIK_WATCHED_CALLS(ZORVIK_NUMBER)
#undef ZORVIK_NUMBER
};

}  // namespace platform
#endif
