#include "broken_pipe.h"

namespace {

// Done at start-up, before the first write of the usage text or of an
// option error. A SIGPIPE that this program was started with ignored or
// blocked is left so, as the child inherits it.
struct BrokenPipeHeld {
  BrokenPipeHeld() {
    struct sigaction action;
    sigset_t pipe, current;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
        sigprocmask(SIG_BLOCK, nullptr, &current) != 0 || sigismember(&current, SIGPIPE)) {
      return;
    }
    held = sigprocmask(SIG_BLOCK, &pipe, nullptr) == 0;
  }
  bool held = false;
} broken_pipe;

}  // namespace

void platform::ReleaseBrokenPipeSignal(sigset_t* mask) {
  if (broken_pipe.held) sigdelset(mask, SIGPIPE);
}
