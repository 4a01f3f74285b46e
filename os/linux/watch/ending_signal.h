// How a process of the tree ended, when only its parent may wait for it.
//
// While it is a zombie, its status is the last field of /proc/PID/stat.
// Once its parent has reaped it, the pid may already name another process,
// but the pidfd still names it: from Linux 6.15 on, the kernel keeps its
// status there (PIDFD_GET_INFO with PIDFD_INFO_EXIT).
#ifndef ZORVIK_PLATFORM_WATCH_ENDING_SIGNAL_H
#define ZORVIK_PLATFORM_WATCH_ENDING_SIGNAL_H

#include <sys/types.h>

namespace platform {

// The signal that ended the process `pid`, whose pidfd is `pidfd`, once it
// has ended; 0 when it exited, or when that can no longer be told (reaped
// on an older kernel).
int EndingSignal(int pidfd, pid_t pid);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_ENDING_SIGNAL_H
