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

namespace platform {

extern const WatchedCalls kX32Calls = {
    AUDIT_ARCH_X86_64,
    false,
    __NR_exit, __NR_exit_group, __NR_munmap, __NR_mremap, __NR_brk, __NR_mprotect,
    __NR_pkey_mprotect, __NR_mmap,
    -1, -1,
    __NR_execve, __NR_execveat,
    __NR_kill, __NR_tkill, __NR_tgkill, __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo,
    __NR_pidfd_send_signal,
    __NR_shmat,
    -1,
};

}  // namespace platform
#endif
