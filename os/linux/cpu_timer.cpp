#include "cpu_timer.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cpu_times.h"
#include "process_object.h"
#include "runner_priority.h"
#include "wait_signals.h"
#include "watch/monotonic_clock.h"
#include "watch/proc_stat.h"
#include "watch/process_tree.h"

namespace platform {

struct CpuTimer {
  timer_t timer;
  // The last reading, to learn how fast the child spends CPU time: one
  // thread at most as fast as the wall clock, several faster.
  int64_t wall_ns = -1;
  uint64_t user_ns = 0;
  uint64_t whole_ns = 0;  // user and kernel time
  // Armed to fire before the last stretch: until it does, there is nothing
  // to look at.
  bool armed_far = false;
};

namespace {

constexpr int64_t kMillisecond = 1000000;
// The kernel checks CPU timers at its ticks, on each CPU that runs a thread
// of the child, so a timer fires up to one tick late: 10 ms at HZ 100, less
// at the usual higher rates. It is armed this much wall time early, at the
// most CPU time the child can spend in it.
constexpr int64_t kTickLead = 10 * kMillisecond;
// The wait's own intervals over the last stretch: half the wall time the
// child needs for what remains, at the fastest it may be spending CPU time;
// but not shorter than a quarter of a millisecond, which costs at most that
// much past the limit on each CPU the child keeps busy. A look costs the
// runner some tens of microseconds: much more often, it would spend a good
// part of a CPU on them, and the scheduler, which counts that against it,
// would make its next look wait behind the child's threads.
constexpr int64_t kLongestRecheck = 50 * kMillisecond;
constexpr int64_t kShortestRecheck = kMillisecond / 4;

// The CPUs the child may run on: the most CPU time it can spend per unit
// of wall time.
int ChildCpus(pid_t pid) {
  cpu_set_t cpus;
  if (sched_getaffinity(pid, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return CPU_COUNT(&cpus);
  }
  return std::max(get_nprocs(), 1);
}

// The number of the child's threads (field 20 of /proc/PID/stat); 0 when
// it cannot be read.
int ChildThreads(const ProcessObject* process) {
  ProcStat stat;
  return ReadKeptProcStat(process->stat_fd, &stat) ? static_cast<int>(stat.threads) : 0;
}

// How fast the child spends the CPU time the nearest limit counts (its
// user time, or all of it): the time it spent per wall time since the last
// look, which is the number of its threads that ran; but at least as many
// as it has threads that can run at once, since one that waited until now
// may spin from now on. At most the CPUs it may run on. 0 when it has spent
// nothing since the last look: it may sleep for long.
double Pace(CpuTimer* timer, const ProcessObject* process, int cpus, bool whole) {
  const int64_t wall_ns = MonotonicNs();
  const uint64_t whole_ns = process->user_ns + process->kernel_ns;
  const bool first = timer->wall_ns < 0;
  double spent = 0;
  if (!first && wall_ns > timer->wall_ns) {
    const uint64_t used = whole ? whole_ns - timer->whole_ns : process->user_ns - timer->user_ns;
    spent = static_cast<double>(used) / (wall_ns - timer->wall_ns);
  }
  timer->wall_ns = wall_ns;
  timer->user_ns = process->user_ns;
  timer->whole_ns = whole_ns;
  if (!first && spent <= 0) return 0;
  if (spent >= cpus) return cpus;  // as fast as it can: no need to count
  const int threads = ChildThreads(process);
  const double can_run = threads > 0 ? std::min(threads, cpus) : cpus;
  return std::min(std::max(spent, can_run), static_cast<double>(cpus));
}

// -1 when the child has spent nothing since the last look: the timer, armed
// for exactly what remains, tells when it spends again, late by a tick at
// most.
int64_t Recheck(double pace, int64_t remaining) {
  if (pace <= 0) return -1;
  const double wall_left = std::min(remaining / pace / 2, static_cast<double>(kLongestRecheck));
  return std::max(static_cast<int64_t>(wall_left), kShortestRecheck);
}

// The nearest of the limits on CPU time: how much of the time it counts is
// left before the first figure that reads past it in whole milliseconds (0
// once one does), and whether it counts kernel time too.
struct Headroom {
  uint64_t remaining_ns = 0;
  bool whole = false;
};

// The time a limit counts, as the runner compares it: the user time alone,
// or the user and kernel times added up as its report shows them, each cut
// to the millisecond.
uint64_t Counted(uint64_t user_ns, uint64_t kernel_ns, bool whole) {
  const uint64_t ms = static_cast<uint64_t>(kMillisecond);
  return whole ? (user_ns / ms + kernel_ns / ms) * ms : user_ns;
}

bool AnyCpuLimit(const Limits& limits) {
  return limits.user_ms != 0 || limits.cpu_ms != 0;
}

Headroom Nearest(const Limits& limits, uint64_t user_ns, uint64_t kernel_ns) {
  Headroom nearest;
  bool found = false;
  for (const bool whole : {false, true}) {
    const uint64_t limit_ms = whole ? limits.cpu_ms : limits.user_ms;
    if (limit_ms == 0) continue;
    const uint64_t counted = Counted(user_ns, kernel_ns, whole);
    const uint64_t past_limit = (limit_ms + 1) * static_cast<uint64_t>(kMillisecond);
    const uint64_t remaining =
        Exceeds(counted / static_cast<uint64_t>(kMillisecond), limit_ms) ? 0 : past_limit - counted;
    if (!found || remaining < nearest.remaining_ns) nearest = {remaining, whole};
    found = true;
  }
  return nearest;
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
  if (!AnyCpuLimit(process->limits) || process->ended) return false;
  // Most waits begin far from the limit: the timer tells when to look.
  if (!timer_may_have_fired && process->cpu_timer != nullptr && process->cpu_timer->armed_far) {
    return false;
  }
  if (process->cpu_timer == nullptr && (!BlockWaitSignals() || !MakeTimer(process))) {
    return false;  // left to the samples
  }
  if (!ReadCpuTimes(process)) return false;
  const Headroom nearest = Nearest(process->limits, process->user_ns, process->kernel_ns);
  if (nearest.remaining_ns == 0) return true;
  const int cpus = ChildCpus(process->pid);
  const double pace = Pace(process->cpu_timer, process, cpus, nearest.whole);
  const int64_t remaining = static_cast<int64_t>(nearest.remaining_ns);
  // Fired this much CPU time early, a tick late is still in time at any
  // pace the child can reach, however many threads it starts meanwhile.
  const int64_t lead = kTickLead * cpus;
  // From one lead before that on, every look must come when it is due, not
  // after a thread of the child's slice: the look that arms the last
  // timer comes here first, when there is still a whole lead to spare.
  const int64_t approach = 2 * lead;
  // The timer's clock is the whole CPU time, which runs at least as fast as
  // its user part: fired on it, the timer is never late for either limit.
  process->cpu_timer->armed_far = remaining > lead;
  if (remaining > approach) {
    Arm(process->cpu_timer, remaining - approach);
    return false;
  }
  WakeRunnerPromptly();
  if (remaining > lead) {
    Arm(process->cpu_timer, remaining - lead);
  } else {
    Arm(process->cpu_timer, remaining);
    *recheck_ns = Recheck(pace, remaining);
  }
  return false;
}

bool TreeTimeLimitCrossed(ProcessObject* process, int64_t* recheck_ns) {
  *recheck_ns = -1;
  if (!AnyCpuLimit(process->limits) || process->watch.tree == nullptr || process->ended) {
    return false;
  }
  if (!ReadCpuTimes(process)) return false;
  const TreeFigures others = ReadTreeFigures(process->watch.tree);
  const Headroom nearest = Nearest(process->limits, process->user_ns + others.user_ns,
                                   process->kernel_ns + others.kernel_ns);
  if (nearest.remaining_ns == 0) return true;
  // Every process of the tree may spin on every CPU the child may use.
  const int cpus = ChildCpus(process->pid);
  const int64_t remaining = static_cast<int64_t>(nearest.remaining_ns);
  if (remaining <= 2 * kTickLead * cpus) WakeRunnerPromptly();
  *recheck_ns = Recheck(cpus, remaining);
  return false;
}

void DeleteCpuTimer(ProcessObject* process) {
  if (process->cpu_timer == nullptr) return;
  timer_delete(process->cpu_timer->timer);
  delete process->cpu_timer;
  process->cpu_timer = nullptr;
}

}  // namespace platform
