// The filter's listener: taking the calls it stopped, and answering them.
#ifndef ZORVIK_PLATFORM_WATCH_LISTENER_H
#define ZORVIK_PLATFORM_WATCH_LISTENER_H

#include <linux/seccomp.h>

namespace platform {

// Takes the next call stopped by the filter, waiting for one. Fails with
// ENOENT when its caller was interrupted meanwhile (it will make the call
// again) or nothing uses the filter any more, EINTR on a signal.
bool ReceiveCall(int listener, seccomp_notif* call);

// Lets the call go on, to be done by the kernel as if never stopped. Fails
// only when the caller has been interrupted or killed meanwhile.
void LetCallGoOn(int listener, const seccomp_notif& call);

// Answers the call as done, with success, without doing it.
void AnswerAsDone(int listener, const seccomp_notif& call);

// The child waits for every answer: has the kernel switch straight to the
// answering thread and back instead of merely waking it (Linux 6.6 on;
// older kernels refuse, and answers still come, only slower).
void AskForSynchronousWakeUps(int listener);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_LISTENER_H
