// The memory watch's filter, run in a small interpreter of the instructions
// it uses, on calls of the ABIs this machine's kernel may not run (i386
// emulation can be off, x32 is usually not built): the end-to-end tests of
// those routes skip themselves there.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>

#include "watch/bpf_program.h"
#include "watch/memory_filter.h"
#include "watch/runner_guard.h"
#include "watch/watched_calls.h"

namespace zorvik_test {
namespace {

// What the kernel's seccomp would answer for `call`.
uint32_t RunFilter(const sock_filter* program, size_t length, const seccomp_data& call) {
  uint32_t a = 0, x = 0;
  for (size_t pc = 0; pc < length; ++pc) {
    const sock_filter& f = program[pc];
    if (f.code == (BPF_LD | BPF_W | BPF_ABS)) {
      if (f.k + 4 > sizeof call) break;
      memcpy(&a, reinterpret_cast<const char*>(&call) + f.k, 4);
    } else if (f.code == (BPF_ALU | BPF_AND | BPF_K)) {
      a &= f.k;
    } else if (f.code == (BPF_MISC | BPF_TAX)) {
      x = a;
    } else if (f.code == (BPF_RET | BPF_K)) {
      return f.k;
    } else if (f.code == (BPF_JMP | BPF_JA)) {
      pc += f.k;
    } else if (BPF_CLASS(f.code) == BPF_JMP) {
      const uint32_t v = BPF_SRC(f.code) == BPF_X ? x : f.k;
      bool yes;
      switch (BPF_OP(f.code)) {
        case BPF_JEQ: yes = a == v; break;
        case BPF_JGT: yes = a > v; break;
        case BPF_JGE: yes = a >= v; break;
        case BPF_JSET: yes = (a & v) != 0; break;
        default: ADD_FAILURE() << "jump " << f.code; return 0;
      }
      pc += yes ? f.jt : f.jf;
    } else {
      ADD_FAILURE() << "instruction " << f.code << " at " << pc;
      return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end or out of its data";
  return 0;
}

constexpr uint32_t kX32 = 0x40000000;

// A runner as the filter is built for: its pid, its answering thread, a
// process group it does not lead (started by a script), and its user.
platform::RunnerIds SomeRunner() {
  platform::RunnerIds runner;
  runner.threads[0] = 4242;
  runner.threads[1] = 4243;
  runner.thread_count = 2;
  runner.group = 4200;
  runner.user = 1000;
  return runner;
}
constexpr uint64_t kHighGarbage = 0xdead000000000000;

struct CallCase {
  const char* what;
  uint32_t arch;
  uint32_t nr;
  std::initializer_list<uint64_t> args;
  bool stopped;
};

TEST(MemoryFilter, StopsEveryCallThatChangesTheFigureInEveryAbi) {
  sock_filter program[platform::kMemoryFilterCapacity];
  size_t length = 0;
  ASSERT_TRUE(platform::BuildMemoryFilter(program, platform::kMemoryFilterCapacity, &length,
                                          SomeRunner()));

  const uint32_t kRw = PROT_READ | PROT_WRITE;
  const uint32_t kPrivate = MAP_PRIVATE | MAP_ANONYMOUS;
  const uint32_t k64 = AUDIT_ARCH_X86_64, k32 = AUDIT_ARCH_I386;
  const CallCase cases[] = {
      // i386, numbers from its own table.
      {"i386 munmap", k32, 91, {0x1000, 0x1000}, true},
      {"i386 exit_group", k32, 252, {0}, true},
      {"i386 exit", k32, 1, {0}, true},
      {"i386 getpid", k32, 20, {}, false},
      {"i386 old mmap, arguments in memory", k32, 90, {0x1000}, true},
      {"i386 ipc, shmat among others", k32, 117, {21}, true},
      {"i386 mmap2 fixed shared", k32, 192, {0x1000, 0x1000, kRw, MAP_SHARED | MAP_FIXED}, true},
      {"i386 mmap2 private writable", k32, 192, {0, 0x1000, kRw, kPrivate}, true},
      {"i386 mmap2 private read-only", k32, 192, {0, 0x1000, PROT_READ, kPrivate}, false},
      {"i386 mmap2 shared writable", k32, 192, {0, 0x1000, kRw, MAP_SHARED | MAP_ANONYMOUS},
       false},
      {"i386 mprotect read-only", k32, 125, {0x1000, 0x1000, PROT_READ}, true},
      {"i386 mprotect writable", k32, 125, {0x1000, 0x1000, kRw}, true},
      {"i386 mremap", k32, 163, {0x1000, 0x1000, 0x2000, 1}, true},
      // brk is let through alone: its peak is read from the mappings' peak.
      {"i386 brk(0)", k32, 45, {0}, false},
      {"i386 brk", k32, 45, {0x1000000}, false},
      {"brk", k64, 12, {0x5566778899a0}, false},
      {"x32 brk", k64, kX32 | 12, {0x1000000}, false},
      // Shared memory detached, and the heap's bounds moved, change what
      // the mappings' peak is weighed against.
      {"shmdt", k64, 67, {0x7f0000000000}, true},
      {"x32 shmdt", k64, kX32 | 67, {0x1000000}, true},
      {"i386 shmdt", k32, 398, {0x1000000}, true},
      {"prctl(PR_SET_MM, PR_SET_MM_BRK)", k64, 157, {PR_SET_MM, PR_SET_MM_BRK, 0x1000}, true},
      {"i386 prctl(PR_SET_MM, PR_SET_MM_START_BRK)", k32, 172,
       {PR_SET_MM, PR_SET_MM_START_BRK, 0x1000}, true},
      {"i386 execve", k32, 11, {0x1000}, true},
      {"i386 kill", k32, 37, {1, 9}, true},
      {"i386 tgkill", k32, 270, {1, 1, 9}, true},
      {"i386 pidfd_send_signal", k32, 424, {3, 9}, true},
      {"i386 shmat with SHM_REMAP", k32, 397, {1, 0x1000, 040000}, true},
      {"i386 shmat", k32, 397, {1, 0, 0}, false},
      {"i386 prctl(PR_SET_PDEATHSIG)", k32, 172, {PR_SET_PDEATHSIG, 0}, true},
      // The upper halves of an i386 call's arguments never reach it.
      {"i386 mmap2 read-only, garbage above its flags", k32, 192,
       {0, 0x1000, PROT_READ, kHighGarbage | kPrivate}, false},
      // x32: the native numbers with the x32 bit, and a few of its own.
      {"x32 munmap", k64, kX32 | 11, {0x1000, 0x1000}, true},
      {"x32 exit_group", k64, kX32 | 231, {0}, true},
      {"x32 execve", k64, kX32 | 520, {0x1000}, true},
      {"x32 rt_sigqueueinfo", k64, kX32 | 524, {1, 9, 0}, true},
      {"x32 getpid", k64, kX32 | 39, {}, false},
      {"x32 mmap private writable", k64, kX32 | 9, {0, 0x1000, kRw, kPrivate}, true},
      // x86_64.
      {"execve", k64, 59, {0x5566778899a0}, true},
      {"exit_group", k64, 231, {0}, true},
      {"mremap growing a little", k64, 25, {0x1000, 0x1000, 0x2000, 1}, true},
      {"mmap private writable, one page", k64, 9, {0, 0x1000, kRw, kPrivate}, true},
      {"mmap private read-only", k64, 9, {0, 0x1000, PROT_READ, kPrivate}, false},
      {"mmap shared writable", k64, 9, {0, 0x1000, kRw, MAP_SHARED | MAP_ANONYMOUS}, false},
      {"mmap private writable over a mapping", k64, 9,
       {0x1000, 0x1000, kRw, kPrivate | MAP_FIXED}, true},
      {"mmap read-only, replacing nothing", k64, 9,
       {0x1000, 0x1000, PROT_READ, kPrivate | MAP_FIXED_NOREPLACE}, false},
      {"mmap growing down, not writable", k64, 9,
       {0, 0x1000, PROT_NONE, kPrivate | MAP_GROWSDOWN}, true},
      {"mprotect giving write access", k64, 10, {0x1000, 0x1000, kRw}, true},
      {"map_shadow_stack", k64, 453, {0, 0x1000, 0}, true},
      {"io_destroy", k64, 207, {0x7f0000000000}, true},
      {"madvise(MADV_DONTNEED)", k64, 28, {0x1000, 0x1000, 4}, true},
      {"madvise(MADV_WILLNEED)", k64, 28, {0x1000, 0x1000, 3}, false},
      {"madvise with advice the kernel may add", k64, 28, {0x1000, 0x1000, 99}, true},
      {"clone of a thread", k64, 56, {0x3d0f00, 0x7f0000000000}, true},
      {"clone of a process (fork)", k64, 56, {0x1200011, 0}, false},
      {"clone3, arguments in memory", k64, 435, {0x7f0000000000, 88}, true},
      {"ioctl(UFFDIO_MOVE)", k64, 16, {3, 0xC028AA05, 0}, true},
      {"ioctl(TCGETS)", k64, 16, {0, 0x5401, 0}, false},
      {"arch_prctl(ARCH_SHSTK_DISABLE)", k64, 158, {0x5002, 1}, true},
      {"arch_prctl(ARCH_SET_FS)", k64, 158, {0x1002, 0}, false},
      {"i386 io_destroy", k32, 246, {0x1000}, true},
      {"prctl(PR_SET_PDEATHSIG)", k64, 157, {PR_SET_PDEATHSIG, 0}, true},
      {"prctl(PR_SET_PDEATHSIG), garbage above the option", k64, 157,
       {kHighGarbage | PR_SET_PDEATHSIG, 0}, true},
      {"prctl(PR_SET_NAME)", k64, 157, {PR_SET_NAME, 0x1000}, false},
      // An ABI without a table: its calls could do anything.
      {"an unknown architecture", 0x12345678, 11, {}, true},
  };
  for (const CallCase& c : cases) {
    seccomp_data call = {};
    call.arch = c.arch;
    call.nr = static_cast<int>(c.nr);
    int i = 0;
    for (uint64_t arg : c.args) call.args[i++] = arg;
    const uint32_t action = RunFilter(program, length, call);
    EXPECT_EQ(action, c.stopped ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW) << c.what;
  }
}

// Under a whole tree, every call that starts a process is stopped too, in
// every ABI, and what the filter stops otherwise stays stopped; without,
// a process started does not cost a round trip.
TEST(MemoryFilter, WholeTreeStopsEveryCallThatStartsAProcess) {
  const uint32_t k64 = AUDIT_ARCH_X86_64, k32 = AUDIT_ARCH_I386;
  const struct {
    const char* what;
    uint32_t arch;
    uint32_t nr;
    std::initializer_list<uint64_t> args;
    bool stopped_alone;
  } cases[] = {
      {"fork", k64, 57, {}, false},
      {"vfork", k64, 58, {}, false},
      {"clone of a process", k64, 56, {0x1200011, 0}, false},
      {"clone3", k64, 435, {0x7f0000000000, 88}, true},
      {"x32 fork", k64, kX32 | 57, {}, false},
      {"i386 fork", k32, 2, {}, false},
      {"i386 vfork", k32, 190, {}, false},
      {"i386 clone of a process", k32, 120, {0x1200011, 0}, false},
      {"clone of a thread", k64, 56, {0x3d0f00, 0x7f0000000000}, true},
      {"munmap", k64, 11, {0x1000, 0x1000}, true},
  };
  for (bool whole_tree : {false, true}) {
    sock_filter program[platform::kMemoryFilterCapacity];
    size_t length = 0;
    ASSERT_TRUE(platform::BuildMemoryFilter(program, platform::kMemoryFilterCapacity, &length,
                                            SomeRunner(), whole_tree));
    for (const auto& c : cases) {
      seccomp_data call = {};
      call.arch = c.arch;
      call.nr = static_cast<int>(c.nr);
      int i = 0;
      for (uint64_t arg : c.args) call.args[i++] = arg;
      const bool stopped = whole_tree || c.stopped_alone;
      EXPECT_EQ(RunFilter(program, length, call),
                stopped ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW)
          << c.what << (whole_tree ? ", whole tree" : ", the child alone");
    }
  }
}

// Under a tree, whose sum needs every move of each member's heap, brk is
// stopped in every ABI, but for brk(0), which only asks where the break is.
TEST(MemoryFilter, HoldsTheBreakWhereAsked) {
  const uint32_t k64 = AUDIT_ARCH_X86_64, k32 = AUDIT_ARCH_I386;
  const struct {
    const char* what;
    uint32_t arch;
    uint32_t nr;
    uint64_t address;
  } cases[] = {
      {"brk", k64, 12, 0x5566778899a0},
      {"x32 brk", k64, kX32 | 12, 0x1000000},
      {"i386 brk", k32, 45, 0x1000000},
      {"brk(0)", k64, 12, 0},
      {"i386 brk(0)", k32, 45, 0},
      {"brk, only the high half set", k64, 12, 0x100000000},
  };
  for (bool holds : {false, true}) {
    sock_filter program[platform::kMemoryFilterCapacity];
    size_t length = 0;
    ASSERT_TRUE(platform::BuildMemoryFilter(program, platform::kMemoryFilterCapacity, &length,
                                            SomeRunner(), holds, holds));
    for (const auto& c : cases) {
      seccomp_data call = {};
      call.arch = c.arch;
      call.nr = c.nr;
      call.args[0] = c.address;
      const bool stopped = holds && c.address != 0;
      EXPECT_EQ(RunFilter(program, length, call),
                stopped ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW)
          << c.what << (holds ? ", held" : ", let through");
    }
  }
}

// Every call that acts on a process named by its id is stopped when it
// names the runner (its pid, a thread's id, its group, its user), in every
// ABI and in every form the call takes, and let through otherwise, unless
// it is watched anyway (signals); the answering thread tells the two apart
// by the same rules.
TEST(MemoryFilter, StopsEveryCallThatNamesTheRunnerInEveryAbi) {
  sock_filter program[platform::kMemoryFilterCapacity];
  size_t length = 0;
  const platform::RunnerIds runner = SomeRunner();
  ASSERT_TRUE(platform::BuildMemoryFilter(program, platform::kMemoryFilterCapacity, &length,
                                          runner));
  const uint32_t k64 = AUDIT_ARCH_X86_64, k32 = AUDIT_ARCH_I386;
  const uint64_t kMinusGroup = static_cast<uint32_t>(-4200), kMinusOne = 0xffffffff;
  const struct {
    const char* what;
    uint32_t arch;
    uint32_t nr;
    std::initializer_list<uint64_t> args;
    bool names;    // names the runner
    bool watched;  // stopped whatever it names
  } cases[] = {
      {"kill(runner)", k64, 62, {4242, 19}, true, true},
      {"kill(runner's thread)", k64, 62, {4243, 19}, true, true},
      {"kill(-runner's group)", k64, 62, {kMinusGroup, 19}, true, true},
      {"kill(-1), every process", k64, 62, {kMinusOne, 15}, true, true},
      {"kill(0), the caller's group, maybe the runner's", k64, 62, {0, 15}, true, true},
      {"kill(another)", k64, 62, {4244, 9}, false, true},
      {"tkill(runner's thread)", k64, 200, {4243, 19}, true, true},
      {"tgkill(runner, its thread)", k64, 234, {4242, 4243, 11}, true, true},
      {"tgkill(another group, runner's thread id)", k64, 234, {4244, 4243, 11}, false, true},
      {"rt_sigqueueinfo(runner)", k64, 129, {4242, 15, 0}, true, true},
      {"rt_tgsigqueueinfo(runner)", k64, 297, {4242, 4242, 15, 0}, true, true},
      {"pidfd_open(runner)", k64, 434, {4242, 0}, true, false},
      {"pidfd_open(another)", k64, 434, {4244, 0}, false, false},
      {"prlimit64(runner)", k64, 302, {4242, 7, 0x1000, 0}, true, false},
      {"prlimit64(runner), garbage above the pid", k64, 302, {kHighGarbage | 4242, 7}, true, false},
      {"prlimit64(itself)", k64, 302, {0, 7, 0x1000, 0}, false, false},
      {"setpriority(PRIO_PROCESS, runner's thread)", k64, 141, {0, 4243, 19}, true, false},
      {"setpriority(PRIO_PROCESS, runner's group number)", k64, 141, {0, 4200, 19}, false, false},
      {"setpriority(PRIO_PGRP, runner's group)", k64, 141, {1, 4200, 19}, true, false},
      {"setpriority(PRIO_PGRP, the caller's)", k64, 141, {1, 0, 19}, true, false},
      {"setpriority(PRIO_USER, the caller's)", k64, 141, {2, 0, 19}, true, false},
      {"setpriority(PRIO_USER, runner's user)", k64, 141, {2, 1000, 19}, true, false},
      {"setpriority(PRIO_USER, another user)", k64, 141, {2, 1001, 19}, false, false},
      {"sched_setaffinity(runner)", k64, 203, {4242, 8, 0x1000}, true, false},
      {"sched_setscheduler(runner's thread)", k64, 144, {4243, 0, 0x1000}, true, false},
      {"sched_setparam(runner)", k64, 142, {4242, 0x1000}, true, false},
      {"sched_setattr(runner)", k64, 314, {4242, 0x1000, 0}, true, false},
      {"ioprio_set(IOPRIO_WHO_PROCESS, runner)", k64, 251, {1, 4242, 0}, true, false},
      {"ioprio_set(IOPRIO_WHO_PGRP, runner's group)", k64, 251, {2, 4200, 0}, true, false},
      {"ioprio_set(IOPRIO_WHO_USER, the caller's)", k64, 251, {3, 0, 0}, true, false},
      {"ptrace(PTRACE_ATTACH, runner)", k64, 101, {16, 4242}, true, false},
      {"ptrace(PTRACE_TRACEME), any pid", k64, 101, {0, 4242}, false, false},
      {"ptrace(PTRACE_ATTACH, another)", k64, 101, {16, 4244}, false, false},
      {"process_vm_readv(runner)", k64, 310, {4242, 0x1000, 1, 0x2000, 1, 0}, true, false},
      {"process_vm_writev(runner)", k64, 311, {4242, 0x1000, 1, 0x2000, 1, 0}, true, false},
      {"kcmp(another, runner)", k64, 312, {4244, 4242, 0, 0, 0}, true, false},
      {"kcmp(itself, another)", k64, 312, {4244, 4245, 0, 0, 0}, false, false},
      {"migrate_pages(runner)", k64, 256, {4242, 64, 0x1000, 0x2000}, true, false},
      {"move_pages(runner)", k64, 279, {4242, 1, 0x1000, 0, 0x2000, 0}, true, false},
      {"move_pages(itself)", k64, 279, {0, 1, 0x1000, 0, 0x2000, 0}, false, false},
      {"perf_event_open(runner's thread)", k64, 298, {0x1000, 4243, kMinusOne, kMinusOne, 0},
       true, false},
      {"setpgid(itself, runner's group)", k64, 109, {0, 4200}, true, false},
      {"setpgid(itself, a group of its own)", k64, 109, {0, 0}, false, false},
      {"fcntl(F_SETOWN, runner)", k64, 72, {3, 8, 4242}, true, false},
      {"fcntl(F_SETOWN, -runner's group)", k64, 72, {3, 8, kMinusGroup}, true, false},
      {"fcntl(F_SETOWN, itself)", k64, 72, {3, 8, 4244}, false, false},
      {"fcntl(F_SETOWN, -1), process group 1", k64, 72, {3, 8, kMinusOne}, false, false},
      {"fcntl(F_SETFL), a flag like a pid", k64, 72, {3, 4, 4242}, false, false},
      // i386: its own numbers, fcntl64 among them.
      {"i386 kill(runner)", k32, 37, {4242, 19}, true, true},
      {"i386 prlimit64(runner)", k32, 340, {4242, 7, 0x1000, 0}, true, false},
      {"i386 prlimit64(another)", k32, 340, {4244, 7, 0x1000, 0}, false, false},
      {"i386 setpriority(PRIO_USER, the caller's)", k32, 97, {2, 0, 19}, true, false},
      {"i386 fcntl64(F_SETOWN, runner)", k32, 221, {3, 8, 4242}, true, false},
      {"i386 ptrace(PTRACE_SEIZE, runner)", k32, 26, {0x4206, 4242}, true, false},
      // x32: the native numbers, but for calls with numbers of their own.
      {"x32 prlimit64(runner)", k64, kX32 | 302, {4242, 7, 0x1000, 0}, true, false},
      {"x32 ptrace(PTRACE_ATTACH, runner)", k64, kX32 | 521, {16, 4242}, true, false},
      {"x32 process_vm_readv(runner)", k64, kX32 | 539, {4242, 0x1000, 1, 0x2000, 1, 0},
       true, false},
      {"x32 kill(another)", k64, kX32 | 62, {4244, 9}, false, true},
  };
  for (const auto& c : cases) {
    seccomp_data call = {};
    call.arch = c.arch;
    call.nr = static_cast<int>(c.nr);
    int i = 0;
    for (uint64_t arg : c.args) call.args[i++] = arg;
    EXPECT_EQ(RunFilter(program, length, call),
              c.names || c.watched ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW)
        << c.what;
    EXPECT_EQ(platform::RunnerFormsNamed(call, runner) != 0, c.names) << c.what;
  }
}

// The kernel rejects a conditional jump further than 255 instructions, and
// would then run the child unwatched.
TEST(MemoryFilter, BuilderRefusesAJumpBeyondReach) {
  for (int filler : {255, 256}) {
    platform::BpfProgram p;
    const platform::BpfProgram::Label far = p.NewLabel();
    p.Load(0);
    p.Jump(BPF_JEQ, 1, far);
    for (int i = 0; i < filler; ++i) p.Load(0);
    p.Place(far);
    p.Return(SECCOMP_RET_ALLOW);
    sock_filter out[300];
    size_t length = 0;
    EXPECT_EQ(p.Finish(out, 300, &length), filler <= 255) << filler << " instructions over";
  }
}

// Each ABI's table is the one list expanded over that ABI's header, where a
// call the header lacks is written out or marked missing by hand: a call
// the native ABI has must have its number, or the filter never sees it.
TEST(WatchedCalls, EveryCallOfTheNativeAbiHasItsNumber) {
  // i386's old mmap and its System V multiplexer exist there alone; arm64
  // starts processes with clone alone.
  std::set<std::string> i386_only = {"mmap2", "ipc", "fcntl64"};
#if defined(__aarch64__)
  i386_only.insert({"fork", "vfork"});
#endif
#define ZORVIK_EXPECT_NUMBER(name)                            \
  if (i386_only.count(#name) == 0) {                          \
    EXPECT_GE(platform::kNativeCalls.name, 0) << #name;       \
  }
  ZORVIK_WATCHED_CALLS(ZORVIK_EXPECT_NUMBER)
#undef ZORVIK_EXPECT_NUMBER
}

}  // namespace
}  // namespace zorvik_test
