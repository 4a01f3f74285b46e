#include "memory_filter.h"

#include <linux/audit.h>
#include <linux/mman.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>

#include "bpf_program.h"
#include "watched_calls.h"

#ifndef SHM_REMAP
#define SHM_REMAP 040000
#endif

namespace platform {
namespace {

using Label = BpfProgram::Label;

constexpr uint32_t kX32SyscallBit = 0x40000000;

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
// its arguments, then those checks, shared by the ABIs. A check that only
// looks at the low halves of the arguments, or that stops a call when a
// high half is not zero, serves an i386 call as well, whose high halves the
// call never sees.
class FilterWriter {
 public:
  explicit FilterWriter(const MemoryFilterSettings& settings) : settings_(settings) {}

  bool Write(sock_filter* out, size_t capacity, size_t* length) {
    const Label native = p_.NewLabel();
    p_.Load(offsetof(seccomp_data, arch));
#if defined(__x86_64__)
    const Label x32 = p_.NewLabel(), i386 = p_.NewLabel();
    p_.Jump(BPF_JEQ, kNativeCalls.arch, native);
    p_.Jump(BPF_JEQ, kI386Calls.arch, i386, allow_);
#else
    p_.Jump(BPF_JEQ, kNativeCalls.arch, native, allow_);
#endif
    p_.Place(native);
    p_.Load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    p_.Jump(BPF_JSET, kX32SyscallBit, x32);
#endif
    Calls(kNativeCalls, true);
#if defined(__x86_64__)
    p_.Place(x32);
    Calls(kX32Calls, false);
    p_.Place(i386);
    p_.Load(offsetof(seccomp_data, nr));
    Calls(kI386Calls, false);
#endif
    Checks();
    p_.Place(notify_);
    p_.Return(SECCOMP_RET_USER_NOTIF);
    p_.Place(allow_);
    p_.Return(SECCOMP_RET_ALLOW);
    return p_.Finish(out, capacity, length);
  }

 private:
  // With the call's number loaded: sends each watched call to its check,
  // and lets every other call through.
  void Calls(const WatchedCalls& calls, bool native) {
    auto watch = [&](long number, Label check) {
      if (number >= 0) p_.Jump(BPF_JEQ, static_cast<uint32_t>(number), check);
    };
    // The commonest first.
    watch(calls.brk, brk_);
    watch(calls.munmap, notify_);
    // i386's old mmap takes its arguments from memory, out of the filter's
    // sight.
    watch(calls.mmap, calls.mmap_by_pointer ? notify_ : mmap_);
    watch(calls.mmap2, mmap_);
    watch(calls.mprotect, mprotect_);
    watch(calls.mremap, calls.narrow_arguments ? notify_ : mremap_);
    watch(calls.pkey_mprotect, mprotect_);
    watch(calls.exit, notify_);
    watch(calls.exit_group, native ? launch_ : notify_);
    watch(calls.execve, native ? launch_ : notify_);
    watch(calls.execveat, notify_);
    for (long number : {calls.kill, calls.tkill, calls.tgkill, calls.rt_sigqueueinfo,
                        calls.rt_tgsigqueueinfo, calls.pidfd_send_signal}) {
      watch(number, notify_);
    }
    watch(calls.shmat, shmat_);
    // i386's multiplexer of the System V calls, shmat among them, takes its
    // arguments from memory too.
    watch(calls.ipc, notify_);
    if (settings_.growth_threshold != 0) watch(calls.map_shadow_stack, notify_);
    p_.Return(SECCOMP_RET_ALLOW);
  }

  void Checks() {
    // brk(0) only asks where the break is.
    p_.Place(brk_);
    p_.Load(Low(0));
    p_.Jump(BPF_JEQ, 0, p_.kNext, notify_);
    p_.Load(High(0));
    p_.Jump(BPF_JEQ, 0, allow_, notify_);

    // The runner's own execve() and exit_group(): see MemoryFilterSettings.
    p_.Place(launch_);
    p_.Load(Low(0));
    p_.Jump(BPF_JEQ, static_cast<uint32_t>(settings_.launch_path), p_.kNext, notify_);
    p_.Load(High(0));
    p_.Jump(BPF_JEQ, static_cast<uint32_t>(settings_.launch_path >> 32), allow_, notify_);

    // mmap(addr, length, prot, flags, ...). A private writable mapping
    // counts in full, so laid over others it cannot lower the figure: at
    // most it raises it by its length. Any other can lower it only when it
    // replaces what was there (MAP_FIXED), and raise it only when it grows
    // down, as a stack, which counts whatever its protection.
    const Label counted = p_.NewLabel(), uncounted = p_.NewLabel();
    p_.Place(mmap_);
    p_.Load(Low(3));
    p_.And(MAP_TYPE);
    p_.Jump(BPF_JEQ, MAP_PRIVATE, p_.kNext, uncounted);
    p_.Load(Low(2));
    p_.Jump(BPF_JSET, PROT_WRITE, counted, uncounted);
    p_.Place(counted);
    p_.Goto(grows_by_length_);
    p_.Place(uncounted);
    p_.Load(Low(3));
    p_.Jump(BPF_JSET, MAP_FIXED, notify_);
    p_.Jump(BPF_JSET, MAP_GROWSDOWN, grows_by_length_, allow_);

    // mprotect(addr, length, prot): taking write access away lowers the
    // figure; giving it may raise it by the length.
    p_.Place(mprotect_);
    p_.Load(Low(2));
    p_.Jump(BPF_JSET, PROT_WRITE, grows_by_length_, notify_);

    // mremap(old, old_length, new_length, flags, new): lowers the figure
    // when it shrinks the mapping or, with MREMAP_FIXED, replaces what was
    // at the new place; else it moves or grows it by new_length at most.
    const Label compare_low = p_.NewLabel();
    p_.Place(mremap_);
    p_.Load(Low(3));
    p_.Jump(BPF_JSET, MREMAP_FIXED, notify_);
    p_.Load(High(1));
    p_.CopyToX();
    p_.Load(High(2));
    p_.JumpX(BPF_JGT, grows_by_new_length_);
    p_.JumpX(BPF_JEQ, compare_low, notify_);
    p_.Place(compare_low);
    p_.Load(Low(1));
    p_.CopyToX();
    p_.Load(Low(2));
    p_.JumpX(BPF_JGE, grows_by_new_length_, notify_);

    // shmat(id, addr, flags) maps shared memory, which does not count, but
    // with SHM_REMAP it replaces what was there.
    p_.Place(shmat_);
    p_.Load(Low(2));
    p_.Jump(BPF_JSET, SHM_REMAP, notify_, allow_);

    AtLeastThreshold(grows_by_length_, 1);
    AtLeastThreshold(grows_by_new_length_, 2);
  }

  // Stops the call when its argument `index` is at least the growth
  // threshold; a high half that is not zero counts as large.
  void AtLeastThreshold(Label check, int index) {
    p_.Place(check);
    const uint64_t threshold = settings_.growth_threshold;
    if (threshold == 0) {
      p_.Goto(allow_);
      return;
    }
    const Label compare_low = p_.NewLabel();
    p_.Load(High(index));
    p_.Jump(BPF_JGT, static_cast<uint32_t>(threshold >> 32), notify_);
    p_.Jump(BPF_JEQ, static_cast<uint32_t>(threshold >> 32), compare_low, allow_);
    p_.Place(compare_low);
    p_.Load(Low(index));
    p_.Jump(BPF_JGE, static_cast<uint32_t>(threshold), notify_, allow_);
  }

  const MemoryFilterSettings settings_;
  BpfProgram p_;
  const Label notify_ = p_.NewLabel(), allow_ = p_.NewLabel();
  const Label brk_ = p_.NewLabel(), launch_ = p_.NewLabel(), mmap_ = p_.NewLabel(),
              mprotect_ = p_.NewLabel(), mremap_ = p_.NewLabel(), shmat_ = p_.NewLabel();
  const Label grows_by_length_ = p_.NewLabel(), grows_by_new_length_ = p_.NewLabel();
};

// The table of the ABI a call was made in, or null.
const WatchedCalls* CallsOf(const seccomp_data& call) {
#if defined(__x86_64__)
  if (call.arch == kI386Calls.arch) return &kI386Calls;
  if (call.arch == kNativeCalls.arch && (call.nr & kX32SyscallBit)) return &kX32Calls;
#endif
  return call.arch == kNativeCalls.arch ? &kNativeCalls : nullptr;
}

}  // namespace

uint64_t GrowthThreshold(uint64_t memory_limit) {
  constexpr uint64_t kMinimum = 1 << 20;
  return memory_limit == 0 ? 0 : std::max(memory_limit / 16, kMinimum);
}

bool BuildMemoryFilter(const MemoryFilterSettings& settings, sock_filter* out,
                       size_t capacity, size_t* length) {
  return FilterWriter(settings).Write(out, capacity, length);
}

StoppedCall DescribeStoppedCall(const seccomp_data& call) {
  StoppedCall described;
  const WatchedCalls* calls = CallsOf(call);
  if (calls == nullptr) return described;
  uint64_t args[6];
  for (int i = 0; i < 6; ++i) {
    args[i] = calls->narrow_arguments ? static_cast<uint32_t>(call.args[i]) : call.args[i];
  }
  const long nr = call.nr;
  const unsigned prot = static_cast<unsigned>(args[2]);
  const unsigned flags = static_cast<unsigned>(args[3]);
  if (nr == calls->brk) {
    described.is_break = true;
    described.address = args[0];
  } else if (nr == calls->mmap && calls->mmap_by_pointer) {
    described.growth = kUnknownGrowth;
  } else if (nr == calls->mmap || nr == calls->mmap2) {
    const bool counted = ((flags & MAP_TYPE) == MAP_PRIVATE && (prot & PROT_WRITE)) ||
                         (flags & MAP_GROWSDOWN);
    if (counted) described.growth = args[1];
  } else if (nr == calls->mprotect || nr == calls->pkey_mprotect) {
    if (prot & PROT_WRITE) described.growth = args[1];
  } else if (nr == calls->mremap) {
    described.growth = args[2];
  } else if (nr == calls->map_shadow_stack) {
    described.growth = args[1];
  }
  return described;
}

}  // namespace platform
