// i386's numbers, from the kernel's header for that ABI; alone in this file,
// as its names are the same as the native ones.
#if defined(__x86_64__)
#include <asm/unistd_32.h>
#include <linux/audit.h>

#include "watched_calls.h"

namespace platform {

extern const WatchedCalls kI386Calls = {
    AUDIT_ARCH_I386,
    true,
    __NR_exit, __NR_exit_group, __NR_munmap, __NR_mremap, __NR_brk, __NR_mprotect,
    __NR_pkey_mprotect, __NR_mmap2,
    __NR_mmap, __NR_ipc,
    __NR_execve, __NR_execveat,
    __NR_kill, __NR_tkill, __NR_tgkill, __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo,
    __NR_pidfd_send_signal,
    __NR_shmat,
    -1,
};

}  // namespace platform
#endif
