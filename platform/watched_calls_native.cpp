// The native ABI's numbers, from the C library's view of the kernel headers.
#include <linux/audit.h>
#include <sys/syscall.h>

#include "watched_calls.h"

#ifndef SYS_map_shadow_stack
#define SYS_map_shadow_stack -1  // not in these headers (Linux 6.6 on)
#endif

namespace platform {

#if defined(__x86_64__) || defined(__aarch64__)
extern const WatchedCalls kNativeCalls = {
#if defined(__x86_64__)
    AUDIT_ARCH_X86_64,
#else
    AUDIT_ARCH_AARCH64,
#endif
    false,
    SYS_exit, SYS_exit_group, SYS_munmap, SYS_mremap, SYS_brk, SYS_mprotect,
    SYS_pkey_mprotect, SYS_mmap,
    -1, -1,
    SYS_execve, SYS_execveat,
    SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo,
    SYS_pidfd_send_signal,
    SYS_shmat,
    SYS_map_shadow_stack,
};
#endif

}  // namespace platform
