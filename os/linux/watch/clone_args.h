// The arguments of clone3, which the caller passes in a struct in its own
// memory: read from there while the call is stopped. The caller may change
// that struct meanwhile (another thread of it), so what is read is only
// what it claims.
#ifndef ZORVIK_PLATFORM_WATCH_CLONE_ARGS_H
#define ZORVIK_PLATFORM_WATCH_CLONE_ARGS_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "memory_filter.h"

namespace platform {

// The start of the kernel's struct clone_args, as far as the watch reads it.
struct CloneArgs {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size;
};

// Reads the clone_args of a stopped clone3 (`described.stack` holds their
// address, `stack_size` their size). False when they cannot be read.
inline bool ReadCloneArgs(pid_t caller, const StoppedCall& described, CloneArgs* arguments) {
  if (described.stack_size < sizeof *arguments) return false;
  iovec local = {arguments, sizeof *arguments};
  iovec remote = {reinterpret_cast<void*>(described.stack), sizeof *arguments};
  return process_vm_readv(caller, &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(sizeof *arguments);
}

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_CLONE_ARGS_H
