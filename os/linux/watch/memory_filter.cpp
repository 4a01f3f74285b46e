#include "memory_filter.h"

#include <linux/audit.h>
#include <linux/mman.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/shm.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "bpf_program.h"
#include "runner_guard.h"
#include "watched_calls.h"

#ifndef SHM_REMAP
#define SHM_REMAP 040000
#endif

namespace platform {
namespace {

using Label = BpfProgram::Label;

constexpr uint32_t kX32SyscallBit = 0x40000000;

// madvise's advice that drops the pages of a range: MADV_DONTNEED, MADV_FREE
// (the kernel may take them any time after), MADV_REMOVE,
// MADV_DONTNEED_LOCKED. From this value on (guard regions, poisoning) advice
// is stopped whatever it is.
constexpr uint32_t kDroppingAdvice[] = {4, 8, 9, 24};
// Advice that makes the pages of a range appear, as a thread stack's use
// grows: MADV_POPULATE_READ, MADV_POPULATE_WRITE (Linux 5.14 on).
constexpr uint32_t kFillingAdvice[] = {22, 23};
constexpr uint32_t kFirstUnknownAdvice = 26;
// _IOWR(0xAA, 0x05, struct uffdio_move): Linux 6.8 on.
constexpr uint32_t kUffdioMove = 0xC028AA05;
// arch_prctl's ARCH_SHSTK_ENABLE and ARCH_SHSTK_DISABLE: Linux 6.6 on.
constexpr uint32_t kShadowStackEnable = 0x5001;
constexpr uint32_t kShadowStackDisable = 0x5002;

// Where the low and high 32 bits of a call's argument are in seccomp_data.
constexpr uint32_t ArgumentWord(int index, bool high) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + index * sizeof(uint64_t)) +
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
         (high ? 0 : 4);
#else
         (high ? 4 : 0);
#endif
}
constexpr uint32_t Low(int index) { return ArgumentWord(index, false); }
constexpr uint32_t High(int index) { return ArgumentWord(index, true); }

// Writes the filter: the calls of each ABI first, each sent to a check of
// its arguments or straight to the runner, then those checks, shared by the
// ABIs. A check that only looks at the low halves of the arguments, or that
// stops a call when a high half is not zero, serves an i386 call as well,
// whose high halves the call never sees.
class FilterWriter {
 public:
  FilterWriter(bool process_starts, bool holds_break, const RunnerIds& runner)
      : process_starts_(process_starts), holds_break_(holds_break), runner_(runner) {}

  bool Write(sock_filter* out, size_t capacity, size_t* length) {
    const Label native = p_.NewLabel();
    p_.Load(offsetof(seccomp_data, arch));
    // A call of an ABI without a table here may do anything: every one is
    // stopped.
#if defined(__x86_64__)
    const Label x32 = p_.NewLabel(), i386 = p_.NewLabel();
    p_.Jump(BPF_JEQ, kNativeCalls.arch, native);
    p_.Jump(BPF_JEQ, kI386Calls.arch, p_.kNext, unknown_abi_);
    p_.Goto(i386);  // beyond a conditional jump's reach
#else
    p_.Jump(BPF_JEQ, kNativeCalls.arch, native, unknown_abi_);
#endif
    p_.Place(unknown_abi_);
    p_.Return(SECCOMP_RET_USER_NOTIF);
    p_.Place(native);
    p_.Load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    p_.Jump(BPF_JSET, kX32SyscallBit, x32);
#endif
    Calls(kNativeCalls);
#if defined(__x86_64__)
    p_.Place(x32);
    Calls(kX32Calls);
    p_.Place(i386);
    p_.Load(offsetof(seccomp_data, nr));
    Calls(kI386Calls);
#endif
    Checks();
    Guards();
    p_.Place(notify_);
    p_.Return(SECCOMP_RET_USER_NOTIF);
    p_.Place(allow_);
    p_.Return(SECCOMP_RET_ALLOW);
    return p_.Finish(out, capacity, length);
  }

 private:
  using CallOf = long WatchedCalls::*;
  struct Route {
    uint32_t number;
    Label to;
  };
  // The check of the calls that may name the runner, shared by the ABIs;
  // a call that names none of its ids goes on to `then`.
  struct Guard {
    CallOf call;
    Label at, then;
  };

  // With the call's number loaded: sends each watched call to its check or
  // to the runner, and lets every other call through.
  void Calls(const WatchedCalls& calls) {
    std::vector<Route> routes;
    auto watch = [&](long number, Label check) {
      if (number >= 0) routes.push_back({static_cast<uint32_t>(number), check});
    };
    // brk is let through unless a tree's sum needs each move of a heap:
    // stopped, it could fail with EINTR under a handler without
    // SA_RESTART, which brk never does alone, and the C library would take
    // that failure for the heap's new end. Its peak is found in the
    // kernel's peak of the mappings instead (mapped_peak.h).
    if (holds_break_) watch(calls.brk, brk_);
    watch(calls.munmap, notify_);
    // i386's old mmap takes its arguments from memory, out of the filter's
    // sight.
    watch(calls.mmap, calls.mmap_by_pointer ? notify_ : mmap_);
    watch(calls.mmap2, mmap_);
    // Whether these raise the figure or lower it, they change it: giving
    // write access or taking it away, growing, shrinking or moving.
    watch(calls.mprotect, notify_);
    watch(calls.pkey_mprotect, notify_);
    watch(calls.mremap, notify_);
    watch(calls.map_shadow_stack, notify_);
    watch(calls.shmat, shmat_);
    // Shared memory never counts, but its end lowers the mappings' size,
    // against which the peak of the mappings is weighed.
    watch(calls.shmdt, notify_);
    // i386's multiplexer of the System V calls, shmat among them, takes its
    // arguments from memory too.
    watch(calls.ipc, notify_);
    // The kernel unmaps the range where it mapped the context's ring, and
    // whatever the process has mapped there since.
    watch(calls.io_destroy, notify_);
    for (long number : {calls.execve, calls.execveat, calls.exit, calls.exit_group,
                        calls.pidfd_send_signal}) {
      watch(number, notify_);
    }
    // A signal is stopped whatever it names; the check of whether it names
    // the runner comes first all the same, as for every call of the rules.
    for (CallOf signal : {&WatchedCalls::kill, &WatchedCalls::tkill, &WatchedCalls::tgkill,
                          &WatchedCalls::rt_sigqueueinfo, &WatchedCalls::rt_tgsigqueueinfo}) {
      watch(calls.*signal, GuardOf(signal, notify_));
    }
    for (size_t r = 0; r < kGuardRuleCount; ++r) {
      const CallOf call = kGuardRules[r].call;
      const bool routed = std::any_of(routes.begin(), routes.end(), [&](const Route& route) {
        return calls.*call >= 0 && route.number == static_cast<uint32_t>(calls.*call);
      });
      if (!routed) watch(calls.*call, GuardOf(call, allow_));
    }
    watch(calls.prctl, prctl_);
    watch(calls.madvise, madvise_);
    watch(calls.process_madvise, process_madvise_);
    watch(calls.ioctl, ioctl_);
    // Locked pages are made to appear.
    watch(calls.mlock, notify_);
    watch(calls.mlock2, notify_);
    watch(calls.mlockall, notify_);
    // Where a tree's limit needs them, every process started is stopped
    // too: a forked copy adds the figure it copies to the sum, a process
    // is a task. Elsewhere a process start is let through, as a stopped
    // one could fail with EINTR under a handler without SA_RESTART, which
    // fork never does alone: the process is found at its first stopped
    // call or at the next sample.
    watch(calls.clone, process_starts_ ? notify_ : clone_);
    if (process_starts_) {
      watch(calls.fork, notify_);
      watch(calls.vfork, notify_);
    }
    // Its arguments are in memory.
    watch(calls.clone3, notify_);
    watch(calls.arch_prctl, arch_prctl_);
    Dispatch(std::move(routes));
  }

  // A search over the calls' numbers, in order, so that a call the filter
  // lets through, the commonest by far, is compared with a few numbers
  // rather than with every watched one. A conditional jump reaches only
  // 255 instructions: each place a route goes to is reached through a jump
  // of its own after the search.
  void Dispatch(std::vector<Route> routes) {
    std::sort(routes.begin(), routes.end(),
              [](const Route& a, const Route& b) { return a.number < b.number; });
    std::vector<std::pair<Label, Label>> near;  // (far, near)
    for (Route& route : routes) {
      auto found = std::find_if(near.begin(), near.end(), [&](const std::pair<Label, Label>& pair) {
        return pair.first == route.to;
      });
      if (found == near.end()) found = near.insert(near.end(), {route.to, p_.NewLabel()});
      route.to = found->second;
    }
    Search(routes, 0, routes.size());
    for (const auto& pair : near) {
      p_.Place(pair.second);
      p_.Goto(pair.first);
    }
  }

  void Search(const std::vector<Route>& routes, size_t begin, size_t end) {
    constexpr size_t kCompared = 4;  // numbers compared one by one at the leaves
    if (end - begin <= kCompared) {
      for (size_t i = begin; i < end; ++i) p_.Jump(BPF_JEQ, routes[i].number, routes[i].to);
      p_.Return(SECCOMP_RET_ALLOW);
      return;
    }
    const size_t middle = begin + (end - begin) / 2;
    const Label upper = p_.NewLabel();
    p_.Jump(BPF_JGE, routes[middle].number, upper);
    Search(routes, begin, middle);
    p_.Place(upper);
    Search(routes, middle, end);
  }

  Label GuardOf(CallOf call, Label then) {
    for (const Guard& guard : guards_) {
      if (guard.call == call) return guard.at;
    }
    guards_.push_back({call, p_.NewLabel(), then});
    return guards_.back().at;
  }

  // Each call of the rules: stopped when an argument names the runner in a
  // form of its rule, else on to what the call needs otherwise.
  void Guards() {
    for (const Guard& guard : guards_) {
      p_.Place(guard.at);
      for (size_t r = 0; r < kGuardRuleCount; ++r) {
        const GuardRule& rule = kGuardRules[r];
        if (rule.call != guard.call) continue;
        const Label next_rule = p_.NewLabel();
        if (rule.when >= 0) {
          p_.Load(Low(rule.when));
          if (rule.unless) p_.Jump(BPF_JEQ, rule.value, next_rule);
          else p_.Jump(BPF_JEQ, rule.value, p_.kNext, next_rule);
        }
        p_.Load(Low(rule.id_argument));
        uint32_t values[kMostRunnerValues];
        const size_t n = RunnerValues(runner_, rule.forms, values);
        for (size_t i = 0; i < n; ++i) p_.Jump(BPF_JEQ, values[i], notify_);
        p_.Place(next_rule);
      }
      p_.Goto(guard.then);
    }
  }

  void Checks() {
    // brk(0) only asks where the break is.
    p_.Place(brk_);
    p_.Load(Low(0));
    p_.Jump(BPF_JEQ, 0, p_.kNext, notify_);
    p_.Load(High(0));
    p_.Jump(BPF_JEQ, 0, allow_, notify_);

    // mmap(addr, length, prot, flags, ...). Laid over what is there
    // (MAP_FIXED), a mapping may lower the figure, even when it fails: the
    // old mapping can be gone before the new one is refused. Otherwise it
    // raises the figure when it counts: private and writable, or growing
    // down as a stack, which counts whatever its protection.
    // A thread's stack (MAP_STACK) is stopped whatever its protection: its
    // writable part counts by use from the moment it is given write access.
    p_.Place(mmap_);
    p_.Load(Low(3));
    p_.Jump(BPF_JSET, MAP_FIXED | MAP_GROWSDOWN | MAP_STACK, notify_);
    p_.And(MAP_TYPE);
    p_.Jump(BPF_JEQ, MAP_PRIVATE, p_.kNext, allow_);
    p_.Load(Low(2));
    p_.Jump(BPF_JSET, PROT_WRITE, notify_, allow_);

    // shmat(id, addr, flags) maps shared memory, which does not count, but
    // with SHM_REMAP it replaces what was there.
    p_.Place(shmat_);
    p_.Load(Low(2));
    p_.Jump(BPF_JSET, SHM_REMAP, notify_, allow_);

    // prctl(option, ...): the kernel takes the option as an int, so its low
    // half alone says what it is. PR_SET_MM moves the heap's bounds, which
    // brk then unmaps from.
    p_.Place(prctl_);
    p_.Load(Low(0));
    p_.Jump(BPF_JEQ, PR_SET_MM, notify_);
    p_.Jump(BPF_JEQ, PR_SET_PDEATHSIG, notify_, allow_);

    // madvise(addr, length, advice) and process_madvise(pidfd, iovec,
    // count, advice, flags): advice that drops pages or makes them appear,
    // and any the kernel may add, is stopped; the rest only hints.
    p_.Place(madvise_);
    p_.Load(Low(2));
    p_.Goto(advice_);
    p_.Place(process_madvise_);
    p_.Load(Low(3));
    p_.Place(advice_);
    p_.Jump(BPF_JGE, kFirstUnknownAdvice, notify_);
    for (uint32_t dropping : kDroppingAdvice) p_.Jump(BPF_JEQ, dropping, notify_);
    for (uint32_t filling : kFillingAdvice) p_.Jump(BPF_JEQ, filling, notify_);
    p_.Goto(allow_);

    // ioctl(fd, request, ...): userfaultfd's move takes pages out of a range.
    p_.Place(ioctl_);
    p_.Load(Low(1));
    p_.Jump(BPF_JEQ, kUffdioMove, notify_, allow_);

    // clone(flags, stack, ...): a new thread in the caller's memory.
    p_.Place(clone_);
    p_.Load(Low(0));
    p_.Jump(BPF_JSET, CLONE_VM, notify_, allow_);

    // arch_prctl(option, ...): turning shadow stacks on maps one, turning
    // them off unmaps the range the kernel remembers, whatever is there.
    p_.Place(arch_prctl_);
    p_.Load(Low(0));
    p_.Jump(BPF_JEQ, kShadowStackEnable, notify_);
    p_.Jump(BPF_JEQ, kShadowStackDisable, notify_, allow_);
  }

  const bool process_starts_;
  const bool holds_break_;
  const RunnerIds& runner_;
  BpfProgram p_;
  std::vector<Guard> guards_;
  const Label notify_ = p_.NewLabel(), allow_ = p_.NewLabel(), unknown_abi_ = p_.NewLabel();
  const Label brk_ = p_.NewLabel(), mmap_ = p_.NewLabel(), shmat_ = p_.NewLabel(),
              prctl_ = p_.NewLabel(), madvise_ = p_.NewLabel(),
              process_madvise_ = p_.NewLabel(), advice_ = p_.NewLabel(),
              ioctl_ = p_.NewLabel(), clone_ = p_.NewLabel(), arch_prctl_ = p_.NewLabel();
};

}  // namespace

const WatchedCalls* AbiOfCall(const seccomp_data& call) {
#if defined(__x86_64__)
  if (call.arch == kI386Calls.arch) return &kI386Calls;
  if (call.arch == kNativeCalls.arch && (call.nr & kX32SyscallBit)) return &kX32Calls;
#endif
  return call.arch == kNativeCalls.arch ? &kNativeCalls : nullptr;
}

bool BuildMemoryFilter(sock_filter* out, size_t capacity, size_t* length,
                       const RunnerIds& runner, bool process_starts, bool holds_break) {
  return FilterWriter(process_starts, holds_break, runner).Write(out, capacity, length);
}

namespace {

bool FillsPages(uint32_t advice) {
  return std::find(std::begin(kFillingAdvice), std::end(kFillingAdvice), advice) !=
         std::end(kFillingAdvice);
}

uint64_t SaturatedSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

StoppedCall DescribeStoppedCall(const seccomp_data& call) {
  StoppedCall described;
  described.touches_end = kEverywhere;
  described.peak_slack = kUnknownGrowth;
  const WatchedCalls* calls = AbiOfCall(call);
  if (calls == nullptr) return described;  // may do anything
  // Most calls leave the mappings the figure does not count as they are;
  // those that may not say so below.
  described.peak_slack = 0;
  uint64_t args[6];
  for (int i = 0; i < 6; ++i) {
    args[i] = calls->narrow_arguments ? static_cast<uint32_t>(call.args[i]) : call.args[i];
  }
  const long nr = call.nr;
  const unsigned prot = static_cast<unsigned>(args[2]);
  const unsigned flags = static_cast<unsigned>(args[3]);
  // [args[0], args[0] + length): saturated, as a child may pass anything.
  auto touches = [&](uint64_t length) {
    described.touches_start = args[0];
    described.touches_end = args[0] + length < args[0] ? kEverywhere : args[0] + length;
  };
  auto touches_nothing = [&]() { described.touches_start = described.touches_end = 0; };
  described.exits_thread = nr == calls->exit;
  described.exits_group = nr == calls->exit_group;
  described.replaces_memory = nr == calls->execve || nr == calls->execveat;
  described.ends_memory =
      described.exits_thread || described.exits_group || described.replaces_memory;
  described.unmaps = nr == calls->munmap || nr == calls->mremap || nr == calls->shmat ||
                     nr == calls->io_destroy || nr == calls->brk ||
                     ((nr == calls->mmap || nr == calls->mmap2) && (flags & MAP_FIXED));
  if (nr == calls->brk) {
    described.is_break = true;
    described.address = args[0];
    touches_nothing();  // the heap's end: see AnswerMemoryCall
  } else if (nr == calls->mmap && calls->mmap_by_pointer) {
    described.growth = kUnknownGrowth;
    described.peak_slack = kUnknownGrowth;
  } else if (nr == calls->mmap || nr == calls->mmap2) {
    described.may_lower = (flags & MAP_FIXED) != 0;
    // Laid over what is there, it may take mappings of any kind away.
    if (flags & MAP_FIXED) described.peak_slack = args[1];
    const bool counted = ((flags & MAP_TYPE) == MAP_PRIVATE && (prot & PROT_WRITE)) ||
                         (flags & MAP_GROWSDOWN);
    if (counted) described.growth = args[1];
    if (flags & MAP_FIXED) touches(args[1]);
    else touches_nothing();
    if ((flags & MAP_STACK) && !(flags & MAP_FIXED)) {
      described.maps_stack = args[1];
      described.maps_writable_stack = counted;
    }
  } else if (nr == calls->munmap) {
    touches(args[1]);
    described.peak_slack = args[1];
  } else if (nr == calls->mprotect || nr == calls->pkey_mprotect) {
    // Giving write access turns uncounted pages into counted ones; taking
    // it away takes pages from thread stacks.
    described.peak_slack = args[1];
    // Giving write access never takes any away.
    described.may_lower = (prot & PROT_WRITE) == 0;
    if (prot & PROT_WRITE) described.growth = args[1];
    described.gives_write = (prot & PROT_WRITE) != 0;
    // Write access given to locked pages makes them appear.
    described.fills_pages = described.gives_write;
    touches(args[1]);
  } else if (nr == calls->mremap) {
    described.growth = args[2];
    // The old range goes; moved to a place of its choosing, what was there
    // goes too; and a kernel may count a moved mapping at both places for
    // a moment, which the peak keeps.
    described.peak_slack = SaturatedSum(args[1], SaturatedSum(args[2], args[2]));
    // Moved to a place of its choosing (MREMAP_FIXED), it replaces what
    // was there too.
    if (!(flags & MREMAP_FIXED)) touches(args[1]);
  } else if (nr == calls->map_shadow_stack) {
    described.may_lower = false;
    described.growth = args[1];
    touches_nothing();
  } else if (nr == calls->ipc) {
    described.growth = kUnknownGrowth;
    described.peak_slack = kUnknownGrowth;
  } else if (nr == calls->shmat || nr == calls->io_destroy) {
    // A range of a size not in the call's arguments.
    described.peak_slack = kUnknownGrowth;
  } else if (nr == calls->shmdt) {
    // Shared memory, which never counts, goes: the figure stays.
    described.may_lower = false;
    described.peak_slack = kUnknownGrowth;
    touches_nothing();
  } else if (nr == calls->prctl) {
    described.may_lower = false;
    described.changes_mappings = false;
    described.sets_death_signal = static_cast<int>(args[0]) == PR_SET_PDEATHSIG;
    described.moves_heap = static_cast<int>(args[0]) == PR_SET_MM;
    touches_nothing();
  } else if (nr == calls->madvise) {
    // Drops pages, or makes them appear; the figure, which counts
    // mappings, stays.
    described.may_lower = false;
    described.changes_mappings = false;
    described.fills_pages = FillsPages(static_cast<uint32_t>(args[2]));
    touches(args[1]);
  } else if (nr == calls->process_madvise || nr == calls->ioctl) {
    // Ranges in memory, of this process or another.
    described.may_lower = false;
    described.changes_mappings = false;
    described.fills_pages =
        nr == calls->process_madvise && FillsPages(static_cast<uint32_t>(args[3]));
  } else if (nr == calls->mlock || nr == calls->mlock2 || nr == calls->mlockall) {
    // Locked pages are made to appear (mlockall: those mapped now, with
    // MCL_CURRENT); the mappings stay.
    described.may_lower = false;
    described.changes_mappings = false;
    described.fills_pages = nr != calls->mlockall || (args[0] & MCL_CURRENT);
    if (nr != calls->mlockall) touches(args[1]);
  } else if (nr == calls->clone || nr == calls->clone3) {
    described.may_lower = false;
    described.changes_mappings = false;
    touches_nothing();
    // clone3's flags are in memory: it may start a process.
    described.starts_process = nr == calls->clone3 || !(args[0] & CLONE_THREAD);
    described.names_stack = nr == calls->clone3 || (args[0] & CLONE_VM);
    described.stack_in_memory = nr == calls->clone3;
    described.stack = nr == calls->clone3 ? args[0] : args[1];
    described.stack_size = nr == calls->clone3 ? args[1] : 0;
    described.creates_task = true;
    described.clone_flags = nr == calls->clone ? args[0] : 0;
  } else if (nr == calls->fork || nr == calls->vfork) {
    described.may_lower = false;
    described.changes_mappings = false;
    touches_nothing();
    described.starts_process = true;
    described.creates_task = true;
    described.clone_flags = nr == calls->vfork ? CLONE_VM | CLONE_VFORK : 0;
  } else if (nr == calls->arch_prctl) {
    if (static_cast<uint32_t>(args[0]) == kShadowStackEnable) described.growth = kUnknownGrowth;
    // Turned off, the shadow stack's range goes, of a size the call does
    // not say.
    if (static_cast<uint32_t>(args[0]) == kShadowStackDisable) {
      described.peak_slack = kUnknownGrowth;
    }
  } else if (nr == calls->exit) {
    // A thread's end drops nothing: its stack stays mapped.
    described.changes_mappings = false;
    touches_nothing();
  } else if (nr == calls->execve || nr == calls->execveat) {
    // A new memory, whose peak starts afresh; the kernel maps and unmaps
    // in it before the program runs.
    described.changes_mappings = false;
    described.peak_slack = kUnknownGrowth;
  } else if (nr == calls->exit_group ||
             nr == calls->kill || nr == calls->tkill || nr == calls->tgkill ||
             nr == calls->rt_sigqueueinfo || nr == calls->rt_tgsigqueueinfo ||
             nr == calls->pidfd_send_signal) {
    // The program's end, or a signal: nothing is left to change after it,
    // or nothing was changed.
    described.changes_mappings = false;
  }
  return described;
}

}  // namespace platform
