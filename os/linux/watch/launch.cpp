#include "launch.h"

#include <errno.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kWatchable = true;
#else
constexpr bool kWatchable = false;
#endif

// The child's code runs on a borrowed stack in shared memory before its
// program starts; the sanitizers' bookkeeping would take it for the parent.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// Not yet in every kernel's headers (Linux 5.19).
#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

// Once its call is taken, a caller waits for the answer through any signal
// but a fatal one, where the kernel can (see crossing_call.h).
CHILD_CODE long InstallFilter(MemoryWatchRequest* request) {
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          SECCOMP_FILTER_FLAG_NEW_LISTENER |
                              SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                          &request->program);
  request->killable_waits = listener >= 0;
  if (listener < 0 && errno == EINVAL) {
    listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                       &request->program);
  }
  return listener;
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

}  // namespace

bool PrepareMemoryWatch(MemoryWatchRequest* request, const int* child_pidfd) {
  request->channel = request->runner_end = -1;
  request->installed = false;
  request->killable_waits = false;
  request->install_error = 0;
  request->child_pidfd = child_pidfd;
  if (!kWatchable) return true;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  request->runner = getpid();
  request->runner_end = ends[0];
  request->channel = ends[1];
  return true;
}

bool BuildWatchFilter(MemoryWatchRequest* request, bool process_starts, bool holds_break,
                      RunnerIds* runner) {
  if (request->channel < 0) return true;
  if (!ReadRunnerIds(runner)) return false;
  size_t length = 0;
  if (!BuildMemoryFilter(request->filter, kMemoryFilterCapacity, &length, *runner,
                         process_starts, holds_break)) {
    errno = E2BIG;
    return false;
  }
  request->program.len = static_cast<unsigned short>(length);
  request->program.filter = request->filter;
  return true;
}

CHILD_CODE int EnterMemoryWatch(MemoryWatchRequest* request) {
  if (request->channel < 0) return 0;
  // Once the runner is gone, the watched calls fail with ENOSYS: the child
  // ends with it, unless it has already gone. Set before the filter, which
  // stops this very call (see answers.cpp).
  int error = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    error = errno;
  } else if (getppid() != request->runner) {
    error = ESRCH;
  }
  long listener = -1;
  if (error == 0) {
    listener = InstallFilter(request);
    if (listener < 0 && errno == EACCES) {
      // Without CAP_SYS_ADMIN, the kernel allows a filter only to a process
      // that cannot gain privileges through execve().
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) listener = InstallFilter(request);
    }
  }
  // Without seccomp the figure is sampled.
  if (listener < 0 && error == 0) request->install_error = errno;
  if (listener >= 0) {
    request->installed.store(true, std::memory_order_release);
    if (!SendDescriptor(request->channel, static_cast<int>(listener))) error = errno;
    close(static_cast<int>(listener));
  }
  // Nothing more comes: the answering thread learns it at once.
  shutdown(request->channel, SHUT_WR);
  return error;
}

CHILD_CODE void EndWatchedChild() {
  // Fails with ENOSYS only where the listener never reached the runner,
  // which then kills this child.
  for (;;) syscall(SYS_exit_group, 127);
}

int ReceiveListener(MemoryWatchRequest* request) {
  DescriptorMessage received;
  msghdr& message = received.message;
  const ssize_t n = recvmsg(request->runner_end, &message, MSG_CMSG_CLOEXEC);
  if (n < 0 && errno == EINTR) return -1;
  const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
      header->cmsg_type == SCM_RIGHTS && !(message.msg_flags & MSG_CTRUNC)) {
    int listener;
    memcpy(&listener, CMSG_DATA(header), sizeof listener);
    return listener;
  }
  // Nothing came. That is no fault where the child installed no filter;
  // otherwise its watched calls can never be answered.
  int error = n < 0 ? errno : 0;
  const bool installed = request->installed.load(std::memory_order_acquire);
  if (error == 0 && !installed) {
    errno = 0;
    return -1;
  }
  if (installed) syscall(SYS_pidfd_send_signal, *request->child_pidfd, SIGKILL, nullptr, 0);
  // A descriptor that could not be taken in (MSG_CTRUNC) was dropped: for
  // want of a free slot, as far as this program goes.
  if (error == 0) error = (message.msg_flags & MSG_CTRUNC) ? EMFILE : EPROTO;
  errno = error;
  return -1;
}

void CloseMemoryWatch(MemoryWatchRequest* request) {
  if (request->runner_end >= 0) close(request->runner_end);
  if (request->channel >= 0) close(request->channel);
  request->runner_end = request->channel = -1;
}

}  // namespace platform
