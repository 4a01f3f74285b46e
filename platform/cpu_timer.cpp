#include "cpu_timer.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <algorithm>

#include "cpu_times.h"
#include "kernel_object.h"
#include "wait_signals.h"

namespace platform {

struct CpuTimer {
  timer_t timer;
};

namespace {

constexpr int64_t kMillisecond = 1000000;
// Fired this much early: the kernel checks CPU timers at each tick, one
// tick apart at HZ 100 and less at the usual higher rates.
constexpr int64_t kTickLead = 10 * kMillisecond;
// The wait's own intervals over the last stretch: at most this much CPU
// time per running thread of the child goes past the limit unseen.
constexpr int64_t kLongestRecheck = kMillisecond / 2;
constexpr int64_t kShortestRecheck = kMillisecond / 20;

bool MakeTimer(ProcessObject* process) {
  clockid_t clock;
  if (clock_getcpuclockid(process->pid, &clock) != 0) return false;
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = CpuTimerSignal();
  timer_t timer;
  if (timer_create(clock, &event, &timer) != 0) return false;
  process->cpu_timer = new CpuTimer{timer};
  return true;
}

// Relative to the clock's present value.
void Arm(CpuTimer* timer, int64_t ns) {
  itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  timer_settime(timer->timer, 0, &when, nullptr);
}

}  // namespace

bool CpuTimeLimitCrossed(ProcessObject* process, int64_t* recheck_ns) {
  *recheck_ns = -1;
  const uint64_t limit_ms = process->limits.user_time_ms;
  if (limit_ms == 0 || process->ended) return false;
  if (process->cpu_timer == nullptr && (!BlockWaitSignals() || !MakeTimer(process))) {
    return false;  // left to the samples
  }
  if (!ReadCpuTimes(process)) return false;
  // The first user time that reads as more than the limit in whole
  // milliseconds.
  const uint64_t past_limit = (limit_ms + 1) * static_cast<uint64_t>(kMillisecond);
  if (process->user_ns >= past_limit) return true;
  const int64_t remaining = static_cast<int64_t>(past_limit - process->user_ns);
  if (remaining > kTickLead) {
    // The whole CPU clock runs at least as fast as its user part: fired on
    // it, the timer is never late for the user time.
    Arm(process->cpu_timer, remaining - kTickLead);
  } else {
    *recheck_ns = std::clamp(remaining / 4, kShortestRecheck, kLongestRecheck);
  }
  return false;
}

void DeleteCpuTimer(ProcessObject* process) {
  if (process->cpu_timer == nullptr) return;
  timer_delete(process->cpu_timer->timer);
  delete process->cpu_timer;
  process->cpu_timer = nullptr;
}

}  // namespace platform
