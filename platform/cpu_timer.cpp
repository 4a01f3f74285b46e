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
  // The last reading, to learn how fast the child spends CPU time: one
  // thread at most as fast as the wall clock, several faster.
  int64_t wall_ns = -1;
  uint64_t user_ns = 0;
  // Armed to fire before the last stretch: until it does, there is nothing
  // to look at.
  bool armed_far = false;
};

namespace {

constexpr int64_t kMillisecond = 1000000;
// Fired this much early: the kernel checks CPU timers at each tick, one
// tick apart at HZ 100 and less at the usual higher rates.
constexpr int64_t kTickLead = 10 * kMillisecond;
// The wait's own intervals over the last stretch: half the wall time the
// child needs for what remains, at the pace it has been spending CPU time.
constexpr int64_t kLongestRecheck = 50 * kMillisecond;
constexpr int64_t kShortestRecheck = kMillisecond / 50;

int64_t WallNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The pace at which the child has spent CPU time since the last look, in
// CPU time per wall time: up to one per thread it runs on.
double Pace(CpuTimer* timer, uint64_t user_ns) {
  const int64_t wall_ns = WallNs();
  double pace = 1;  // first guess: one thread
  if (timer->wall_ns >= 0 && wall_ns > timer->wall_ns) {
    pace = static_cast<double>(user_ns - timer->user_ns) / (wall_ns - timer->wall_ns);
  }
  timer->wall_ns = wall_ns;
  timer->user_ns = user_ns;
  return pace;
}

// -1 when the child has spent nothing since the last look: it may sleep
// for long, and the timer, armed for exactly what remains, tells when it
// spends again, late by a tick at most.
int64_t Recheck(double pace, int64_t remaining) {
  if (pace <= 0) return -1;
  const double wall_left = std::min(remaining / pace / 2, static_cast<double>(kLongestRecheck));
  return std::max(static_cast<int64_t>(wall_left), kShortestRecheck);
}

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

bool CpuTimeLimitCrossed(ProcessObject* process, bool timer_may_have_fired,
                         int64_t* recheck_ns) {
  *recheck_ns = -1;
  const uint64_t limit_ms = process->limits.user_time_ms;
  if (limit_ms == 0 || process->ended) return false;
  // Most waits begin far from the limit: the timer tells when to look.
  if (!timer_may_have_fired && process->cpu_timer != nullptr && process->cpu_timer->armed_far) {
    return false;
  }
  if (process->cpu_timer == nullptr && (!BlockWaitSignals() || !MakeTimer(process))) {
    return false;  // left to the samples
  }
  if (!ReadCpuTimes(process)) return false;
  // The first user time that reads as more than the limit in whole
  // milliseconds.
  const uint64_t past_limit = (limit_ms + 1) * static_cast<uint64_t>(kMillisecond);
  if (process->user_ns >= past_limit) return true;
  const double pace = Pace(process->cpu_timer, process->user_ns);
  const int64_t remaining = static_cast<int64_t>(past_limit - process->user_ns);
  process->cpu_timer->armed_far = remaining > kTickLead;
  if (remaining > kTickLead) {
    // The whole CPU clock runs at least as fast as its user part: fired on
    // it, the timer is never late for the user time.
    Arm(process->cpu_timer, remaining - kTickLead);
  } else {
    Arm(process->cpu_timer, remaining);
    *recheck_ns = Recheck(pace, remaining);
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
