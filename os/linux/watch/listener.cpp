/*
 * Thin wrappers over the seccomp notification ioctls on the filter's listener: one takes the next
 * stopped call, and three answer a call by its id, letting the kernel run it, reporting success
 * without running it, or reporting a failure. Each answer starts from a zeroed response, so any
 * field left unset reads as zero.
 */
#include "listener.h"

#include <string.h>
#include <sys/ioctl.h>

// Not yet in every kernel's headers (Linux 6.6).
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

namespace platform {

bool ReceiveCall(int listener, seccomp_notif* call) {
  memset(call, 0, sizeof *call);  // the kernel insists
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) == 0;
}

bool LetCallGoOn(int listener, const seccomp_notif& call) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = call.id;
  // With this flag the kernel does the call itself; error and val must stay zero alongside it.
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

bool AnswerAsDone(int listener, const seccomp_notif& call) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = call.id;
  // No flag, zero error and zero val: the caller sees the call return 0.
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

void RefuseCall(int listener, const seccomp_notif& call, int error) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = call.id;
  // The kernel wants the error negated: RefuseCall(l, c, EPERM) sends -EPERM, and the caller sees
  // errno EPERM.
  response.error = -error;
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

void AskForSynchronousWakeUps(int listener) {
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
}

}  // namespace platform
