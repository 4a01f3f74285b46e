// The child on Linux: the boundary's calls over the process object, the
// memory watch and, with a tree, the whole-tree watch.
#include "os/child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cpu_timer.h"
#include "cpu_times.h"
#include "dead_child.h"
#include "oversize_writes.h"
#include "pidfd.h"
#include "process_object.h"
#include "runner_priority.h"
#include "signals.h"
#include "start_process.h"
#include "traced_child.h"
#include "wait_signals.h"
#include "watch/memory_watch.h"
#include "watch/monotonic_clock.h"
#include "watch/notification_thread.h"
#include "watch/process_tree.h"
#include "watch/resident_peak.h"
#include "watch/task_count.h"
#include "watch/watch_failure.h"

struct os::Child::State {
  platform::ProcessObject process;
};

namespace {

using platform::ProcessObject;

// How long a stop waits for the killed child to be gone. A child stuck in
// an uninterruptible wait in the kernel dies only when that wait ends; the
// runner does not hang on it past this bound.
constexpr int kTerminateWaitMs = 5000;

// How often a wait with nothing else to wake it looks whether the child has
// died unreported (dead_child.h); a wait with a deadline leaves it to the
// reading after.
constexpr int64_t kDeathLookNs = 100000000;

uint64_t Milliseconds(uint64_t ns) { return ns / 1000000; }

// Kills the child itself and returns once it has actually ended, its files
// closed and its locks released, so that whoever reuses its output files
// next does not race the dying child; bounded by kTerminateWaitMs. Ended
// is every thread's end, not the wait's report of it, which a tracer of one
// of its threads holds back for as long as that tracer lives.
bool KillChild(ProcessObject* process) {
  // The last look at its resident set: once killed, its memory is gone.
  platform::ReadResidentPeak(process->watch.status_fd, &process->watch.resident_peak);
  if (pidfd_send_signal(process->fd, SIGKILL, nullptr, 0) != 0) return false;
  process->terminated = true;
  platform::AwaitDeath(process->fd, process->pid, kTerminateWaitMs);
  return true;
}

// The child's RLIMIT_STACK as it ended (its zombie keeps its limits), in
// bytes; UINT64_MAX when unlimited or not known.
uint64_t StackLimitOf(pid_t pid) {
  rlimit limit;
  if (prlimit(pid, RLIMIT_STACK, nullptr, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

// What the kernel kept of the ended child (resident_peak.h): its resident
// peak, and for a child that a fault ended, the committed memory that peak
// shows. A fault is how a stack overflow ends, after growth by use that no
// call showed. A child that ended by a call was read at that call; one
// this program killed is left to the readings before the kill.
void KeepWhatTheKernelKept(ProcessObject* process, os::Figures* read) {
  const uint64_t kept = process->kernel_resident_peak;
  if (kept == 0) return;
  read->resident_peak = std::max(read->resident_peak, kept);
  const bool by_fault = (process->end_code == CLD_KILLED || process->end_code == CLD_DUMPED) &&
                        (process->end_status == SIGSEGV || process->end_status == SIGBUS);
  if (!by_fault || process->terminated) return;
  const platform::MemoryWatch& watch = process->watch;
  read->memory_bytes =
      std::max(read->memory_bytes,
               platform::CommittedFloorAtDeath(kept, watch.resident_shared, watch.committed_whole,
                                               StackLimitOf(process->pid)));
}

// Under a tree the runner runs ahead of its processes, which may keep every
// CPU busy, and so do the threads that answer their calls.
void RunAheadOfTree(ProcessObject* process) {
  platform::WakeRunnerPromptly();
  platform::AnswerAsPromptlyAsRunner(&process->watch);
}

// Nothing is left to answer once the child has ended, its tree with it:
// the answering thread stops, and the runner runs at its own priority.
void LetGoOfWatch(ProcessObject* process) {
  platform::LowerRunnerPriority();
  platform::ReleaseMemoryWatch(&process->watch, platform::ForgetStopSignals);
}

}  // namespace

os::Child::Child() : state_(new State) {}
os::Child::~Child() = default;

os::Failure os::Child::start(const ChildPlan& plan) {
  return platform::StartProcess(plan, &state_->process);
}

// Ends at the child's end, at the time-out, or as soon as the child has
// crossed a limit: its watched calls are answered by a thread of their own,
// which tells of the memory limit; a timer on its CPU clock tells of the
// time limit. A traced child's stops are let go on the way, as they come.
os::Wake os::Child::wait(uint32_t timeout_ms) {
  ProcessObject* process = &state_->process;
  if (process->ended || process->fd < 0) return Wake::kEnded;
  // Waiting on after a breach instead of stopping the child: it goes on.
  platform::LetHeldCallGoOn(&process->watch);
  // The tree's orphans that ended since the last wait are reaped here, not
  // by the readings, which only read.
  if (process->watch.tree != nullptr) {
    // From the first wait on: a tree may fill every CPU before the first
    // reading, and an answer it waits for meanwhile, as a runner inside
    // does for each of its watched calls, must not wait for a CPU.
    RunAheadOfTree(process);
    platform::ReapTreeOrphans(process->watch.tree);
  }

  // Without the descriptor, stops and the time limit are left to samples.
  // Once it is open, SIGCHLD stays blocked and a stop shows there; one that
  // came before is looked for here.
  if (process->signal_fd < 0) {
    process->signal_fd = platform::OpenWaitSignals();
    platform::LetTracedChildrenGoOn();
  }
  const int signals = process->signal_fd;
  // The child's own time by its timer; under a tree, everyone's by looks.
  int64_t recheck_ns;
  auto time_limit_crossed = [process, &recheck_ns](bool timer_may_have_fired) {
    int64_t tree_recheck_ns;
    if (platform::CpuTimeLimitCrossed(process, timer_may_have_fired, &recheck_ns) ||
        platform::TreeTimeLimitCrossed(process, &tree_recheck_ns)) {
      return true;
    }
    if (tree_recheck_ns >= 0 && (recheck_ns < 0 || tree_recheck_ns < recheck_ns)) {
      recheck_ns = tree_recheck_ns;
    }
    return false;
  };
  if (time_limit_crossed(platform::TakeKeptTimerFiring())) return Wake::kLimit;

  const int64_t deadline = timeout_ms == kNoDeadline
                               ? -1
                               : platform::MonotonicNs() + int64_t{timeout_ms} * 1000000;
  for (;;) {
    int64_t timeout_ns =
        deadline < 0 ? -1 : std::max<int64_t>(deadline - platform::MonotonicNs(), 0);
    const bool rechecking = recheck_ns >= 0 && (timeout_ns < 0 || recheck_ns < timeout_ns);
    if (rechecking) timeout_ns = recheck_ns;
    const bool looking_for_death = timeout_ns < 0;
    if (looking_for_death) timeout_ns = kDeathLookNs;
    const timespec timeout = {static_cast<time_t>(timeout_ns / 1000000000),
                              static_cast<long>(timeout_ns % 1000000000)};

    enum { kChild, kMemoryBreach, kSignals, kStopSignal, kWatchedCount };
    pollfd watched[kWatchedCount] = {{process->fd, POLLIN, 0},
                                     {platform::MemoryBreachDescriptor(&process->watch), POLLIN, 0},
                                     {signals, POLLIN, 0},
                                     {platform::StopSignalDescriptor(), POLLIN, 0}};
    // A held stop signal may arrive only here, and ends the wait; so does
    // one recorded by another thread.
    sigset_t mask;
    const int ready = ppoll(watched, kWatchedCount, timeout_ns < 0 ? nullptr : &timeout,
                            platform::MaskForWait(&mask));
    if (ready < 0) {
      if (errno == EINTR && platform::StopSignalArrived()) return Wake::kStopSignal;
      if (errno == EINTR) continue;
      // A wait that cannot wait is a sample now: the loop reads and goes on.
      return Wake::kDeadline;
    }
    if (watched[kChild].revents != 0) return Wake::kEnded;
    if (watched[kStopSignal].revents != 0) return Wake::kStopSignal;
    if (watched[kMemoryBreach].revents != 0) {
      uint64_t count;
      if (::read(watched[kMemoryBreach].fd, &count, sizeof count) < 0) {
        // Only when already cleared.
      }
      platform::ReadPendingGrowth(&process->watch);
      if (Exceeds(platform::PeakAgainstLimit(&process->watch), process->limits.memory_bytes)) {
        return Wake::kLimit;
      }
    }
    bool check_time = ready == 0 && rechecking;
    if (watched[kSignals].revents != 0) {
      const platform::WaitSignals taken = platform::TakeWaitSignals(signals);
      if (taken.child_changed) platform::LetTracedChildrenGoOn();
      if (taken.from_outside != 0) platform::RecordStopSignal(taken.from_outside);
      if (platform::StopSignalArrived()) return Wake::kStopSignal;
      check_time = check_time || taken.cpu_timer;
    }
    if (check_time && time_limit_crossed(true)) return Wake::kLimit;
    if (ready == 0 && looking_for_death) {
      if (platform::EveryThreadEnded(process->pid)) return Wake::kEnded;
      continue;
    }
    if (ready == 0 && !rechecking) return Wake::kDeadline;
  }
}

// Committed memory is field 6 of /proc/PID/statm (data + stack, in pages):
// every private writable mapping, touched or not, as Windows counts commit.
// Its peak is exact where the memory watch runs: the figure is also read
// before every call that could lower it and at the child's exit. The peak
// resident set is the highest VmHWM read (resident_peak.h). Once the child
// is seen to have ended, its figures are read one last time, while it is a
// zombie (after reaping, /proc would be gone, and rusage would add the
// children it reaped).
os::Failure os::Child::read(Figures* figures) {
  ProcessObject* process = &state_->process;
  platform::MemoryWatch& watch = process->watch;
  if (!process->ended) {
    // A figure missed here is caught at a later reading, as the peak it is.
    // The peak of the resident set is read with it.
    platform::SampleCommittedMemory(&watch);
  }
  if (!platform::ReadCpuTimesOrEnd(process)) {
    return Failed("ReadCpuTimes", errno, Step::kReadTimes);
  }
  Figures read;
  read.memory_bytes = watch.peak_committed;
  read.resident_peak = watch.resident_peak;
  if (process->ended) KeepWhatTheKernelKept(process, &read);
  uint64_t user_ns = process->user_ns;
  uint64_t kernel_ns = process->kernel_ns;
  read.ended = process->ended || process->terminated;
  if (watch.tree != nullptr) {
    // Each reading walks the whole tree, which may grow meanwhile to keep
    // every CPU busy and stretch that walk, and the runner's every act
    // after it, a hundredfold: under a tree the runner runs ahead of its
    // processes, as it does near the time limit (from its first wait on).
    RunAheadOfTree(process);
    // The child's own figure now, then every other process's.
    if (!process->ended && !process->terminated) platform::ReadCommittedMemory(&watch);
    platform::SampleTree(watch.tree, read.ended ? 0 : watch.committed.load());
    read.memory_bytes = std::max(read.memory_bytes, platform::PeakAgainstLimit(&watch));
    const platform::TreeFigures others = platform::ReadTreeFigures(watch.tree);
    user_ns += others.user_ns;
    kernel_ns += others.kernel_ns;
    read.processes = static_cast<uint64_t>(others.processes);
    read.active_processes = static_cast<uint64_t>(others.live) + (read.ended ? 0 : 1);
  }
  if (watch.tasks != nullptr) {
    // Finds what a call could hide from the count, as long as any runs.
    if (!read.ended) platform::SampleTasks(watch.tasks);
    const platform::TaskFigures tasks = platform::ReadTaskFigures(watch.tasks);
    read.tasks_peak = tasks.peak;
    read.tasks_refused = tasks.refused;
  }
  // A process the watch could not follow: the figures would be short.
  if (platform::WatchFailure() != 0) return Failed("watching a process", platform::WatchFailure());
  read.user_ms = Milliseconds(user_ns);
  read.system_ms = Milliseconds(kernel_ns);
  if (process->limits.output_bytes != 0) {
    read.oversize_write_ended = platform::EndedByOversizeWrite(process);
  }
  *figures = read;
  return Failure();
}

os::Failure os::Child::stop(unsigned /*exit_code*/) {
  ProcessObject* process = &state_->process;
  if (process->finished) return Failure();
  platform::ProcessTree* tree = process->watch.tree;
  // Under a tree, every process seen is killed at once, the child among
  // them, then all the rest. Each moment it takes costs the CPU time of all
  // that still spin: the runner runs ahead of them meanwhile.
  if (tree != nullptr) {
    RunAheadOfTree(process);
    platform::KillKnown(tree);
  }
  if (!process->ended && !process->terminated && !KillChild(process)) {
    return Failed("TerminateProcess", errno, Step::kTerminate);
  }
  if (tree != nullptr) {
    RunAheadOfTree(process);
    platform::EndTree(tree);
  }
  LetGoOfWatch(process);
  process->finished = true;
  return Failure();
}

os::Failure os::Child::finish(uint64_t* killed) {
  ProcessObject* process = &state_->process;
  *killed = 0;
  if (process->finished) return Failure();
  process->finished = true;
  platform::ProcessTree* tree = process->watch.tree;
  // What the child left running when it ended by itself is ended now.
  if (tree != nullptr) {
    platform::SampleTree(tree, 0);
    *killed = static_cast<uint64_t>(platform::ReadTreeFigures(tree).live);
    RunAheadOfTree(process);
    platform::KillKnown(tree);
    platform::EndTree(tree);
  }
  LetGoOfWatch(process);
  return Failure();
}

// A killed child's end is looked for here: the wait after the kill saw it
// go, and it may have ended by itself just before.
bool os::Child::ending(Ending* ending) {
  ProcessObject* process = &state_->process;
  if (process->end_code == 0 && process->terminated) {
    siginfo_t info = {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->fd), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0 && platform::IsEnd(info)) {
      process->end_code = info.si_code;
      process->end_status = info.si_status;
    } else {
      // Still going (stuck in the kernel past the kill's wait): the kill is
      // what will end it.
      process->end_code = CLD_KILLED;
      process->end_status = SIGKILL;
    }
  }
  if (process->end_code == 0) return false;
  const bool exited = process->end_code == CLD_EXITED;
  ending->exit_code = exited ? static_cast<unsigned>(process->end_status) : 0;
  ending->signal = exited ? 0 : process->end_status;
  ending->core_dumped = process->end_code == CLD_DUMPED;
  return true;
}

uint64_t os::Child::stacks_share() { return state_->process.watch.stacks_at_peak; }

bool os::Child::take_new_process(uint32_t* pid, std::string* name) {
  platform::ProcessTree* tree = state_->process.watch.tree;
  pid_t found;
  if (tree == nullptr || !platform::TakeNewTreeProcess(tree, &found, name)) return false;
  *pid = static_cast<uint32_t>(found);
  return true;
}

os::WatchMode os::Child::watch_mode() {
  WatchMode mode;
  mode.exact = state_->process.sampled_reason.empty();
  mode.reason = state_->process.sampled_reason;
  return mode;
}

uint32_t os::Child::id() const { return static_cast<uint32_t>(state_->process.pid); }
