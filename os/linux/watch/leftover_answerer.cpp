// ReleaseMemoryWatch: once the child itself has ended, a small process of
// the runner's own answers the calls of the processes it left running.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "listener.h"
#include "memory_watch.h"
#include "notification_thread.h"
#include "process_tree.h"
#include "runner_guard.h"

namespace platform {
namespace {

// In a session of its own, so that a signal from the terminal to the
// runner's group spares it, and holding nothing of the runner's but the
// listener. Their figures are no longer the child's: it reads none. A call
// naming the runner is refused while the runner is still writing its
// report; once it has gone, its numbers name nothing of its own.
[[noreturn]] void AnswerUntilUnused(int listener, const RunnerIds& runner) {
  const pid_t runner_pid = getppid();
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
      if (ReceiveCall(listener, &call) &&
          !(getppid() == runner_pid && AnswerCallNamingRunner(listener, call, runner))) {
        LetCallGoOn(listener, call);
      }
    } else {
      _exit(0);  // no process is left under the filter
    }
  }
}

}  // namespace

void ReleaseMemoryWatch(MemoryWatch* watch, void (*in_answerer)()) {
  // A tree's processes are answered until the tree is ended.
  if (watch->tree != nullptr && !TreeEnded(watch->tree)) return;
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
      AnswerUntilUnused(watch->listener, watch->runner);
    }
  }
  close(watch->listener);
  watch->listener = -1;
}

}  // namespace platform
