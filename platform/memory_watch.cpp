#include "memory_watch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel_object.h"
#include "notification_thread.h"

// Not yet in every kernel's headers (Linux 6.6).
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

namespace platform {
namespace {

#if defined(__x86_64__)
constexpr bool kWatchable = true;
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr bool kWatchable = true;
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr bool kWatchable = false;
constexpr unsigned kAuditArch = 0;
#endif

// x32 calls reach the kernel with this bit set; they are let through.
constexpr unsigned kX32SyscallBit = 0x40000000;

const long kPageSize = sysconf(_SC_PAGESIZE);

// The low 32 bits of a call's argument: prot and flags are ints.
constexpr unsigned ArgumentLow(int index) {
  return static_cast<unsigned>(offsetof(seccomp_data, args) + index * sizeof(uint64_t)) +
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
         4;
#else
         0;
#endif
}

// Positions in the filter, so that jumps can be written by name.
enum FilterStep : unsigned char {
  kLoadArch,
  kCheckArch,
  kLoadNumber,
  kCheckX32,
  kIsExitGroup,
  kIsExit,
  kIsMunmap,
  kIsMremap,
  kIsBrk,
  kIsMprotect,
  kIsPkeyMprotect,
  kIsMmap,
  kOtherCalls,
  kLoadProt,
  kCheckProt,
  kLoadFlags,
  kCheckFlags,
  kNotify,
  kAllow,
  kFilterLength
};

constexpr sock_filter Load(unsigned offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter Return(unsigned action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Goes to if_true when the accumulator equals (BPF_JEQ) or has any bit of
// (BPF_JSET) `value`, else to if_false.
constexpr sock_filter Jump(FilterStep at, unsigned test, unsigned value, FilterStep if_true,
                           FilterStep if_false) {
  return BPF_JUMP(BPF_JMP | test | BPF_K, value, static_cast<unsigned char>(if_true - at - 1),
                  static_cast<unsigned char>(if_false - at - 1));
}
constexpr sock_filter IsCall(FilterStep at, long number, FilterStep if_true) {
  return Jump(at, BPF_JEQ, static_cast<unsigned>(number), if_true,
              static_cast<FilterStep>(at + 1));
}

#ifndef SYS_pkey_mprotect
#define SYS_pkey_mprotect SYS_mprotect
#endif

// Stops the calls through which the committed figure can fall, and the
// process's end. brk both grows and shrinks the heap and the filter cannot
// tell which, so every brk is stopped: malloc grows its heap by brk about
// every 128 KiB, which costs a round trip each, but a heap freed before the
// exit (destructors do it) is trimmed by brk, and its peak would be lost.
// In the order of FilterStep.
const sock_filter kFilter[kFilterLength] = {
    Load(offsetof(seccomp_data, arch)),
    Jump(kCheckArch, BPF_JEQ, kAuditArch, kLoadNumber, kAllow),
    Load(offsetof(seccomp_data, nr)),
    Jump(kCheckX32, BPF_JSET, kX32SyscallBit, kAllow, kIsExitGroup),
    IsCall(kIsExitGroup, SYS_exit_group, kNotify),
    IsCall(kIsExit, SYS_exit, kNotify),
    IsCall(kIsMunmap, SYS_munmap, kNotify),
    IsCall(kIsMremap, SYS_mremap, kNotify),
    IsCall(kIsBrk, SYS_brk, kNotify),
    IsCall(kIsMprotect, SYS_mprotect, kLoadProt),
    IsCall(kIsPkeyMprotect, SYS_pkey_mprotect, kLoadProt),
    IsCall(kIsMmap, SYS_mmap, kLoadFlags),
    Return(SECCOMP_RET_ALLOW),
    // A mapping that stays writable still counts.
    Load(ArgumentLow(2)),
    Jump(kCheckProt, BPF_JSET, PROT_WRITE, kAllow, kNotify),
    // Only a fixed mapping can replace one that counted.
    Load(ArgumentLow(3)),
    Jump(kCheckFlags, BPF_JSET, MAP_FIXED, kNotify, kAllow),
    Return(SECCOMP_RET_USER_NOTIF),
    Return(SECCOMP_RET_ALLOW),
};

const sock_fprog kProgram = {kFilterLength, const_cast<sock_filter*>(kFilter)};

// The child's code runs on a borrowed stack in shared memory before its
// program starts; the sanitizers' bookkeeping would take it for the parent.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

CHILD_CODE long InstallFilter(const sock_fprog* program) {
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                 program);
}

// One byte carrying one descriptor (SCM_RIGHTS): how the listener made in the
// child reaches the runner.
struct DescriptorMessage {
  CHILD_CODE DescriptorMessage() {
    data = {&byte, 1};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec data;
  msghdr message = {};
  union {  // last: cmsghdr ends in a flexible array
    char buffer[CMSG_SPACE(sizeof(int))];
    cmsghdr align;
  } control;
};

CHILD_CODE bool SendDescriptor(int channel, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(channel, &sent.message, MSG_NOSIGNAL) == 1;
}

// Whether a call stopped by the filter comes from the child itself: its
// threads share its memory, its own children do not.
bool IsChildItself(ProcessObject* process, pid_t caller) {
  if (caller == process->pid) return true;
  if (caller <= 0 || process->task_dir_fd < 0) return false;
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(caller));
  return faccessat(process->task_dir_fd, name, F_OK, 0) == 0;
}

}  // namespace

bool PrepareMemoryWatch(MemoryWatchRequest* request) {
  *request = MemoryWatchRequest();
  if (!kWatchable) return true;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  request->program = &kProgram;
  request->runner = getpid();
  request->runner_end = ends[0];
  request->channel = ends[1];
  return true;
}

CHILD_CODE int EnterMemoryWatch(MemoryWatchRequest* request) {
  if (request->channel < 0) return 0;
  long listener = InstallFilter(request->program);
  if (listener < 0 && errno == EACCES) {
    // Without CAP_SYS_ADMIN, the kernel allows a filter only to a process
    // that cannot gain privileges through execve().
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
    listener = InstallFilter(request->program);
  }
  if (listener < 0) return 0;  // no seccomp here: the figure is sampled
  request->installed = true;

  // Once the runner is gone, the watched calls fail with ENOSYS: the child
  // ends with it, unless it has already gone.
  int error = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    error = errno;
  } else if (getppid() != request->runner) {
    error = ESRCH;
  } else if (!SendDescriptor(request->channel, static_cast<int>(listener))) {
    error = errno;
  }
  close(static_cast<int>(listener));
  return error;
}

CHILD_CODE void EndWatchedChild() {
  for (;;) kill(getpid(), SIGKILL);
}

void CloseMemoryWatch(MemoryWatchRequest* request) {
  if (request->runner_end >= 0) close(request->runner_end);
  if (request->channel >= 0) close(request->channel);
  request->runner_end = request->channel = -1;
}

bool ReceiveMemoryWatch(MemoryWatchRequest* request, int* listener) {
  *listener = -1;
  bool received = true;
  if (request->installed) {
    DescriptorMessage received_message;
    msghdr& message = received_message.message;
    const ssize_t n =
        recvmsg(request->runner_end, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
        header->cmsg_type == SCM_RIGHTS && !(message.msg_flags & MSG_CTRUNC)) {
      memcpy(listener, CMSG_DATA(header), sizeof *listener);
      // The child waits for every answer: have the kernel switch straight
      // to this runner and back instead of merely waking it (Linux 6.6 on;
      // older kernels refuse, and answers still come, only slower).
      ioctl(*listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
    } else {
      // A descriptor that could not be taken in (MSG_CTRUNC) was dropped:
      // for want of a free slot, as far as this program goes.
      if (n >= 0) errno = (message.msg_flags & MSG_CTRUNC) ? EMFILE : EPROTO;
      received = false;
    }
  }
  CloseMemoryWatch(request);
  return received;
}

bool ReceiveCall(int listener, seccomp_notif* call) {
  memset(call, 0, sizeof *call);  // the kernel insists
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) == 0;
}

namespace {

void LetCallGoOn(int listener, const seccomp_notif& call) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = call.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // Fails only when the caller has been interrupted or killed meanwhile.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// The answerer left behind by ReleaseMemoryWatch: in a session of its own,
// so that a signal from the terminal to the runner's group spares it, and
// holding nothing of the runner's but the listener.
[[noreturn]] void AnswerUntilUnused(int listener) {
  setsid();
  if (listener > 0) close_range(0, static_cast<unsigned>(listener) - 1, 0);
  close_range(static_cast<unsigned>(listener) + 1, ~0U, 0);
  for (;;) {
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    seccomp_notif call;
    if (waiting.revents & POLLIN) {
      if (ReceiveCall(listener, &call)) LetCallGoOn(listener, call);
    } else {
      _exit(0);  // no process is left under the filter
    }
  }
}

}  // namespace

void AnswerMemoryCall(ProcessObject* process, const seccomp_notif& call) {
  const pid_t caller = static_cast<pid_t>(call.pid);
  if (IsChildItself(process, caller)) ReadCommittedMemory(process, caller);
  LetCallGoOn(process->listener, call);
}

void ReleaseMemoryWatch(ProcessObject* process) {
  // The answerer must not be forked while the thread may hold a call it
  // has received: that call would go unanswered in both processes.
  StopNotificationThread(process);
  if (process->listener < 0) return;
  pollfd users = {process->listener, POLLIN, 0};
  if (poll(&users, 1, 0) >= 0 && !(users.revents & POLLHUP)) {
    // A failed fork() leaves them to fail: nothing better is left to do.
    if (fork() == 0) AnswerUntilUnused(process->listener);
  }
  close(process->listener);
  process->listener = -1;
}

namespace {

// The figures of a statm file, in pages.
struct Statm {
  unsigned long long size = 0, resident = 0, data = 0;
};

bool ReadStatm(int fd, Statm* figures) {
  char buffer[256];
  const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n < 0) return false;
  buffer[n] = '\0';
  unsigned long long shared, text, library;
  if (sscanf(buffer, "%llu %llu %llu %llu %llu %llu", &figures->size, &figures->resident,
             &shared, &text, &library, &figures->data) != 6) {
    errno = EIO;
    return false;
  }
  return true;
}

// The figures as one thread of the child sees them; false when that thread
// is gone or holds no memory any more.
bool ReadThreadStatm(ProcessObject* process, const char* thread, Statm* figures) {
  char name[32];
  snprintf(name, sizeof name, "%s/statm", thread);
  const int fd = openat(process->task_dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ReadStatm(fd, figures) && figures->size != 0;
  close(fd);
  return read;
}

// Once the child's main thread has ended, its own entry reads zeros while the
// other threads go on using the same memory: the figure is then read through
// one of them, `live_thread` first when given.
bool ReadThroughLiveThread(ProcessObject* process, pid_t live_thread, Statm* figures) {
  if (process->task_dir_fd < 0) return false;
  char name[16];
  if (live_thread > 0 && live_thread != process->pid) {
    snprintf(name, sizeof name, "%d", static_cast<int>(live_thread));
    if (ReadThreadStatm(process, name, figures)) return true;
  }
  const int fd = openat(process->task_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* threads = fdopendir(fd);
  if (threads == nullptr) {
    close(fd);
    return false;
  }
  snprintf(name, sizeof name, "%d", static_cast<int>(process->pid));
  bool read = false;
  while (!read) {
    const dirent* entry = readdir(threads);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.' || strcmp(entry->d_name, name) == 0) continue;
    read = ReadThreadStatm(process, entry->d_name, figures);
  }
  closedir(threads);
  return read;
}

}  // namespace

bool ReadCommittedMemory(ProcessObject* process, pid_t live_thread) {
  Statm figures;
  if (!ReadStatm(process->statm_fd, &figures)) return false;
  if (figures.size == 0) {
    // A child whose memory is already released at its exit reads as zeros;
    // the peak keeps what was seen before.
    ReadThroughLiveThread(process, live_thread, &figures);
  }
  const uint64_t committed = figures.data * static_cast<uint64_t>(kPageSize);
  process->committed = committed;
  process->resident = figures.resident * static_cast<uint64_t>(kPageSize);
  uint64_t peak = process->peak_committed;
  while (committed > peak && !process->peak_committed.compare_exchange_weak(peak, committed)) {
  }
  return true;
}

}  // namespace platform
