#include "cpu_turn.h"

#include <sched.h>
#include <time.h>

namespace platform {

void LetWaitingThreadRun() {
  const int policy = sched_getscheduler(0);
  if (policy != SCHED_FIFO && policy != SCHED_RR) {
    sched_yield();
    return;
  }
  // Long enough for a thread woken here to be switched in and do a step;
  // a real-time sleeper has no timer slack, so it is back at once after.
  const timespec moment = {0, 20000};
  nanosleep(&moment, nullptr);
}

}  // namespace platform
