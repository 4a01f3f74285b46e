// The filter's listener: taking the calls it stopped, and answering them.
#ifndef ZORVIK_PLATFORM_WATCH_LISTENER_H
#define ZORVIK_PLATFORM_WATCH_LISTENER_H

#include <linux/seccomp.h>

namespace platform {

// Takes the next call stopped by the filter, waiting for one. Fails with
// ENOENT when its caller was interrupted meanwhile (it will make the call
// again) or nothing uses the filter any more, EINTR on a signal.
bool ReceiveCall(int listener, seccomp_notif* call);

// Lets the call go on, to be done by the kernel as if never stopped.
// Returns false with errno set when the answer is refused: ENOENT when the
// caller has been interrupted or killed meanwhile, which is no fault.
bool LetCallGoOn(int listener, const seccomp_notif& call);

// Answers the call as done, with success, without doing it; fails as
// LetCallGoOn.
bool AnswerAsDone(int listener, const seccomp_notif& call);

// Answers the call as failed with `error`, without doing it.
void RefuseCall(int listener, const seccomp_notif& call, int error);

// Where the answering thread's answers go: the kernel, through the
// filter's listener (ListenerAnswers); a unit test puts a stand-in of its
// own in its place, so that the answers can be checked with no child. Each
// returns false with errno set when the answer is refused, as the free
// functions above.
class Answers {
 public:
  virtual ~Answers() = default;
  virtual bool LetGoOn(const seccomp_notif& call) = 0;
  virtual bool AnswerAsDone(const seccomp_notif& call) = 0;
};

// The kernel's: through the listener `*listener` names once it is known.
// Once it is closed (-1), the calls it stopped are gone with it, and there
// is nothing to answer.
class ListenerAnswers final : public Answers {
 public:
  explicit ListenerAnswers(const int* listener) : listener_(listener) {}
  bool LetGoOn(const seccomp_notif& call) override {
    return *listener_ < 0 || LetCallGoOn(*listener_, call);
  }
  bool AnswerAsDone(const seccomp_notif& call) override {
    return *listener_ < 0 || platform::AnswerAsDone(*listener_, call);
  }

 private:
  const int* listener_;
};

// The child waits for every answer. Asks that both wake-ups of a round trip
// put the woken task on the waker's CPU, where the scheduler would look for
// an idle one: the answering thread runs on the CPU the child made its call
// on, and the child goes on where the answer came from, so that a call
// neither waits for an idle CPU to wake nor leaves the child's to other
// work. A thread waiting in the receive itself gets this (one waiting in
// epoll would get a mere hint); a task allowed on one CPU only stays there.
// Linux 6.6 on; older kernels refuse it, and the scheduler places both as
// it places any wake-up.
void AskForSynchronousWakeUps(int listener);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_LISTENER_H
