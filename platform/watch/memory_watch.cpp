#include "memory_watch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/kcmp.h>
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
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "memory_filter.h"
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

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kWatchable = true;
#else
constexpr bool kWatchable = false;
#endif

const long kPageSize = sysconf(_SC_PAGESIZE);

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

// Whether the caller of a stopped call is one of the child's threads, or
// else shares its memory all the same (a vfork() child, or clone(CLONE_VM)
// without CLONE_THREAD). Where kcmp() is missing, it is taken to share.
bool SharesMemory(MemoryWatch* watch, pid_t caller) {
  if (caller == watch->pid) return true;
  if (caller <= 0) return false;
  if (watch->task_dir_fd >= 0) {
    char name[16];
    snprintf(name, sizeof name, "%d", static_cast<int>(caller));
    if (faccessat(watch->task_dir_fd, name, F_OK, 0) == 0) return true;
  }
  const long same = syscall(SYS_kcmp, watch->pid, caller, KCMP_VM, 0, 0);
  return same == 0 || (same < 0 && errno == ENOSYS);
}

}  // namespace

bool PrepareMemoryWatch(MemoryWatchRequest* request, uint64_t memory_limit,
                        const char* launch_path) {
  *request = MemoryWatchRequest();
  request->launch_path = launch_path;
  if (!kWatchable) return true;
  MemoryFilterSettings settings;
  settings.growth_threshold = GrowthThreshold(memory_limit);
  settings.launch_path = reinterpret_cast<uintptr_t>(launch_path);
  size_t length = 0;
  if (!BuildMemoryFilter(settings, request->filter, kMemoryFilterCapacity, &length)) {
    errno = E2BIG;
    return false;
  }
  request->program.len = static_cast<unsigned short>(length);
  request->program.filter = request->filter;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  request->runner = getpid();
  request->runner_end = ends[0];
  request->channel = ends[1];
  return true;
}

CHILD_CODE int EnterMemoryWatch(MemoryWatchRequest* request) {
  if (request->channel < 0) return 0;
  long listener = InstallFilter(&request->program);
  if (listener < 0 && errno == EACCES) {
    // Without CAP_SYS_ADMIN, the kernel allows a filter only to a process
    // that cannot gain privileges through execve().
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 0;
    listener = InstallFilter(&request->program);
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

CHILD_CODE void EndWatchedChild(const MemoryWatchRequest& request) {
  // The one exit the filter lets through: with the launch path's address as
  // its argument (the kernel takes the low bits as the status, which nobody
  // reads).
  for (;;) syscall(SYS_exit_group, reinterpret_cast<uintptr_t>(request.launch_path));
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

// The child's committed pages now, without keeping them as a reading.
bool PeekCommittedPages(const MemoryWatch* watch, uint64_t* pages) {
  Statm figures;
  if (!ReadStatm(watch->statm_fd, &figures)) return false;
  *pages = figures.data;
  return true;
}

// Returns once no call that changes the child's mappings is under way: each
// holds the lock on them that reading the child's memory takes (here, the
// start of its arguments, through /proc/PID/cmdline).
void WaitForMappingCalls(const MemoryWatch* watch) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(watch->pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The lock is wanted, not the byte: after a failed read the figure is
  // read perhaps mid-call, which is still a reading.
  char byte;
  const ssize_t ignored = pread(fd, &byte, 1, 0);
  (void)ignored;
  close(fd);
}

// After a call that may take the figure past the limit has been let go on:
// reads the figure again once the call has done its work, so that a breach
// is seen now, with a figure that was read. The runner's own thread does
// this, woken by the answering thread, which goes straight back to the
// child's calls: with the synchronous wake-up the child runs the call on
// the answering thread's CPU, where a re-reading thread would have to wait
// for the child to give the CPU up. It looks every few microseconds until
// the figure has moved or a short bound has passed (a call that failed, or
// that grew nothing, leaves the figure as it was). Once it has moved, the
// call may still be under way (a mapping that mremap() moves counts twice
// for a moment, between its new place mapped and its old one unmapped): the
// figure kept is read once the call is done.
void ReadAfterGrowth(MemoryWatch* watch, uint64_t before) {
  constexpr long kPauseNs = 10000;
  constexpr int64_t kBoundNs = 1000000;
  const uint64_t before_pages = before / static_cast<uint64_t>(kPageSize);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const timespec pause = {0, kPauseNs};
    nanosleep(&pause, nullptr);
    uint64_t pages;
    if (!PeekCommittedPages(watch, &pages)) return;
    if (pages != before_pages) {
      WaitForMappingCalls(watch);
      ReadCommittedMemory(watch);
      return;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) >= kBoundNs) {
      return;  // the figure is read at the next watched call or sample
    }
  }
}

}  // namespace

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

void AnswerMemoryCall(MemoryWatch* watch, const seccomp_notif& call) {
  // Read for every caller: a process that shares the child's memory
  // without being one of its threads lowers the child's figure too, and a
  // reading costs little next to the round trip.
  ReadCommittedMemory(watch, static_cast<pid_t>(call.pid));
  const uint64_t limit = watch->memory_limit;
  if (limit == 0) {
    LetCallGoOn(watch->listener, call);
    return;
  }
  if (watch->peak_committed > limit) {
    // The breach is acted on now: until then the call waits, so that the
    // figure the runner reports is the one that showed the breach, not one
    // taken after the child went on.
    std::lock_guard<std::mutex> lock(watch->held_call_lock);
    if (!watch->holding_call) {
      watch->held_call = call;
      watch->holding_call = true;
      return;
    }
  }
  const uint64_t before = watch->committed;
  const StoppedCall described = DescribeStoppedCall(call.data);
  const bool moves_break = described.is_break && described.address != 0;
  // Only growth in the child's own memory counts against its limit.
  const pid_t caller = static_cast<pid_t>(call.pid);
  const bool shares = (described.growth != 0 || moves_break) && SharesMemory(watch, caller);
  uint64_t growth = shares ? described.growth : 0;
  if (moves_break && shares) {
    // How far the heap can grow is known from the break last asked for.
    const uint64_t last = watch->last_break;
    if (last == 0) {
      growth = kUnknownGrowth;
    } else if (described.address > last) {
      growth = described.address - last + static_cast<uint64_t>(kPageSize);
    }
    watch->last_break = described.address;
  }
  LetCallGoOn(watch->listener, call);
  if (growth != 0 && (growth == kUnknownGrowth || before + growth > limit)) {
    watch->growth_before = before;
    watch->growth_pending = true;
  }
}

bool ReadPendingGrowth(MemoryWatch* watch) {
  if (!watch->growth_pending.exchange(false)) return false;
  ReadAfterGrowth(watch, watch->growth_before);
  return true;
}

void LetHeldCallGoOn(MemoryWatch* watch) {
  seccomp_notif call;
  {
    std::lock_guard<std::mutex> lock(watch->held_call_lock);
    if (!watch->holding_call) return;
    watch->holding_call = false;
    call = watch->held_call;
  }
  if (watch->listener >= 0) LetCallGoOn(watch->listener, call);
}

void ReleaseMemoryWatch(MemoryWatch* watch, void (*in_answerer)()) {
  // The answerer must not be forked while the thread may hold a call it
  // has received: that call would go unanswered in both processes.
  StopNotificationThread(watch);
  if (watch->listener < 0) return;
  LetHeldCallGoOn(watch);
  pollfd users = {watch->listener, POLLIN, 0};
  if (poll(&users, 1, 0) >= 0 && !(users.revents & POLLHUP)) {
    // A failed fork() leaves them to fail: nothing better is left to do.
    if (fork() == 0) {
      if (in_answerer != nullptr) in_answerer();
      AnswerUntilUnused(watch->listener);
    }
  }
  close(watch->listener);
  watch->listener = -1;
}

void CloseWatchedChild(MemoryWatch* watch) {
  StopNotificationThread(watch);
  for (int* fd : {&watch->statm_fd, &watch->task_dir_fd, &watch->listener}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

namespace {

// The figures as one thread of the child sees them; false when that thread
// is gone or holds no memory any more.
bool ReadThreadStatm(MemoryWatch* watch, const char* thread, Statm* figures) {
  char name[32];
  snprintf(name, sizeof name, "%s/statm", thread);
  const int fd = openat(watch->task_dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ReadStatm(fd, figures) && figures->size != 0;
  close(fd);
  return read;
}

// Once the child's main thread has ended, its own entry reads zeros while the
// other threads go on using the same memory: the figure is then read through
// one of them, `live_thread` first when given.
bool ReadThroughLiveThread(MemoryWatch* watch, pid_t live_thread, Statm* figures) {
  if (watch->task_dir_fd < 0) return false;
  char name[16];
  if (live_thread > 0 && live_thread != watch->pid) {
    snprintf(name, sizeof name, "%d", static_cast<int>(live_thread));
    if (ReadThreadStatm(watch, name, figures)) return true;
  }
  const int fd = openat(watch->task_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* threads = fdopendir(fd);
  if (threads == nullptr) {
    close(fd);
    return false;
  }
  snprintf(name, sizeof name, "%d", static_cast<int>(watch->pid));
  bool read = false;
  while (!read) {
    const dirent* entry = readdir(threads);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.' || strcmp(entry->d_name, name) == 0) continue;
    read = ReadThreadStatm(watch, entry->d_name, figures);
  }
  closedir(threads);
  return read;
}

}  // namespace

bool ReadCommittedMemory(MemoryWatch* watch, pid_t live_thread) {
  Statm figures;
  if (!ReadStatm(watch->statm_fd, &figures)) return false;
  if (figures.size == 0) {
    // A child whose memory is already released at its exit reads as zeros;
    // the peak keeps what was seen before.
    ReadThroughLiveThread(watch, live_thread, &figures);
  }
  const uint64_t committed = figures.data * static_cast<uint64_t>(kPageSize);
  watch->committed = committed;
  watch->resident = figures.resident * static_cast<uint64_t>(kPageSize);
  uint64_t peak = watch->peak_committed;
  while (committed > peak && !watch->peak_committed.compare_exchange_weak(peak, committed)) {
  }
  return true;
}

}  // namespace platform
