// The system calls the memory watch stops, and those the runner guards
// itself against (runner_guard.h), in one list, and their numbers in
// each system call ABI a process of this machine can use: x86_64 also takes
// i386 calls (through int $0x80) and, where the kernel has it, x32 calls.
//
// The list names each call as the kernel does. Each ABI's table is this list
// expanded over that ABI's own header (watched_calls_<abi>.cpp), so a call
// added here gets a number in every ABI at once, and a header that lacks one
// fails the build unless the table says why: a number written out where the
// headers are older than the call, or -1 where the ABI has no such call.
#ifndef ZORVIK_PLATFORM_WATCH_WATCHED_CALLS_H
#define ZORVIK_PLATFORM_WATCH_WATCHED_CALLS_H

// CALL(name), once for each watched call. What the filter does with each,
// and why, is in memory_filter.cpp.
#define ZORVIK_WATCHED_CALLS(CALL) \
  /* The heap's end. */            \
  CALL(brk)                        \
  /* Mappings. */                  \
  CALL(mmap)                       \
  CALL(mmap2)                      \
  CALL(munmap)                     \
  CALL(mremap)                     \
  CALL(mprotect)                   \
  CALL(pkey_mprotect)              \
  CALL(map_shadow_stack)           \
  CALL(shmat)                      \
  CALL(shmdt)                      \
  CALL(ipc)                        \
  /* Unmaps its ring's range, whatever is there by then. */ \
  CALL(io_destroy)                 \
  /* Pages dropped, and moved away. */ \
  CALL(madvise)                    \
  CALL(process_madvise)            \
  CALL(ioctl)                      \
  /* Pages made to appear: what a thread stack uses grows. */ \
  CALL(mlock)                      \
  CALL(mlock2)                     \
  CALL(mlockall)                   \
  /* A new thread's stack; under a tree, a new process too. */ \
  CALL(clone)                      \
  CALL(clone3)                     \
  CALL(fork)                       \
  CALL(vfork)                      \
  /* Shadow stacks turned on or off. */ \
  CALL(arch_prctl)                 \
  /* The program's end. */         \
  CALL(execve)                     \
  CALL(execveat)                   \
  CALL(exit)                       \
  CALL(exit_group)                 \
  /* Signals, to itself or others. */ \
  CALL(kill)                       \
  CALL(tkill)                      \
  CALL(tgkill)                     \
  CALL(rt_sigqueueinfo)            \
  CALL(rt_tgsigqueueinfo)          \
  CALL(pidfd_send_signal)          \
  /* Its death signal. */          \
  CALL(prctl)                      \
  /* Calls that act on a process named by its id (runner_guard.h). */ \
  CALL(pidfd_open)                 \
  CALL(prlimit64)                  \
  CALL(setpriority)                \
  CALL(sched_setaffinity)          \
  CALL(sched_setscheduler)         \
  CALL(sched_setparam)             \
  CALL(sched_setattr)              \
  CALL(ioprio_set)                 \
  CALL(ptrace)                     \
  CALL(process_vm_readv)           \
  CALL(process_vm_writev)          \
  CALL(kcmp)                       \
  CALL(migrate_pages)              \
  CALL(move_pages)                 \
  CALL(perf_event_open)            \
  CALL(setpgid)                    \
  CALL(fcntl)                      \
  CALL(fcntl64)

struct seccomp_data;

namespace platform {

struct WatchedCalls {
  unsigned arch;  // AUDIT_ARCH_*, as the filter sees it
  // Whether only the low 32 bits of each argument reach the call: a 64-bit
  // process may leave anything in the upper halves of the registers it
  // passes to an i386 call.
  bool narrow_arguments;
  // Whether mmap takes its arguments from memory, out of the filter's
  // sight (i386's old mmap; mmap2 is the one with arguments in registers).
  bool mmap_by_pointer;
  // Each call's number, -1 where the ABI has no such call.
#define ZORVIK_WATCHED_CALL_FIELD(name) long name;
  ZORVIK_WATCHED_CALLS(ZORVIK_WATCHED_CALL_FIELD)
#undef ZORVIK_WATCHED_CALL_FIELD
};

extern const WatchedCalls kNativeCalls;
#if defined(__x86_64__)
extern const WatchedCalls kI386Calls;
extern const WatchedCalls kX32Calls;  // numbers with __X32_SYSCALL_BIT set
#endif

// The table of the ABI a call stopped by the filter was made in; null for
// an ABI without one.
const WatchedCalls* AbiOfCall(const seccomp_data& call);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_WATCHED_CALLS_H
