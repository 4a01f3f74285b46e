// The numbers of the system calls the memory watch stops, in each system
// call ABI a process of this machine can use: x86_64 also takes i386 calls
// (through int $0x80) and, where the kernel has it, x32 calls. Each table
// comes from the kernel's own header for its ABI.
#ifndef ZORVIK_PLATFORM_WATCHED_CALLS_H
#define ZORVIK_PLATFORM_WATCHED_CALLS_H

namespace platform {

struct WatchedCalls {
  unsigned arch;  // AUDIT_ARCH_*, as the filter sees it
  // Whether only the low 32 bits of each argument reach the call: a 64-bit
  // process may leave anything in the upper halves of the registers it
  // passes to an i386 call.
  bool narrow_arguments;
  // -1 where the ABI has no such call.
  long exit, exit_group, munmap, mremap, brk, mprotect, pkey_mprotect;
  long mmap;              // mmap2 on i386
  long mmap_by_pointer;   // i386's old mmap: its arguments are in memory
  long ipc;               // i386's multiplexer of the System V calls
  long execve, execveat;
  long kill, tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_send_signal;
  long shmat;
  long map_shadow_stack;
};

extern const WatchedCalls kNativeCalls;
#if defined(__x86_64__)
extern const WatchedCalls kI386Calls;
extern const WatchedCalls kX32Calls;  // numbers with __X32_SYSCALL_BIT set
#endif

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCHED_CALLS_H
