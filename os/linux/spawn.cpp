// Starts the child vfork-style and keeps a pidfd for it.
//
// The child is cloned with CLONE_VM | CLONE_VFORK, so it costs the same for a
// small runner as for a large one and the runner resumes only once the
// child's program has started or failed to. Until its execve() the child
// runs in the runner's memory, on a stack borrowed from the suspended
// runner's own (64 KiB of CreateProcessA's frame): it must not allocate,
// and everything it needs is prepared beforehand. A failure before or in
// execve() is written back through that shared memory, so the start fails
// synchronously with the step that failed and its errno, and the failed
// child is reaped before StartProcess returns.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "broken_pipe.h"
#include "command_line.h"
#include "descriptor_limit.h"
#include "oversize_writes.h"
#include "pidfd.h"
#include "process_object.h"
#include "runner_priority.h"
#include "signals.h"
#include "start_process.h"
#include "wait_signals.h"
#include "watch/launch.h"
#include "watch/memory_watch.h"
#include "watch/notification_thread.h"
#include "watch/process_tree.h"
#include "watch/task_count.h"

extern char** environ;

namespace {

// Nice values standing in for the priority classes, idle to real-time.
// Real-time becomes SCHED_FIFO at its lowest priority, enough to run ahead
// of every ordinary process.
struct PriorityMapping {
  int nice;
  bool real_time;
};
constexpr PriorityMapping kPriorities[] = {
    {19, false}, {10, false}, {0, false}, {-5, false}, {-10, false},
    // Without the privilege for real-time, Windows quietly gives "high".
    {-10, true},
};

// Everything the child needs between clone() and execve(), prepared by the
// parent; `error` is the one field the child writes.
struct ChildSetup {
  char* const* candidates;  // paths to try in turn, null-terminated
  char* const* argv;
  char* const* envp;
  int std_fds[3];
  const PriorityMapping* priority;
  bool real_time;  // given real-time: the runner runs above it
  sigset_t parent_mask;
  sigset_t child_mask;  // the parent's, less what only the runner holds back
  const platform::ChangedAction* changed_actions;  // to put back as found
  size_t changed_action_count;
  platform::MemoryWatchRequest watch;
  // The limit on open files the runner was started with, where it raised
  // its own (descriptor_limit.h).
  bool restore_descriptor_limit;
  rlimit descriptor_limit;
  // A task limit is held at the calls that start a task, which only the
  // filter's listener sees: without one, the program must not start.
  bool needs_listener;
  // The size no file it writes may grow past (oversize_writes.h).
  bool limit_file_size;
  rlimit file_size_limit;
  // The one field pair the child writes: the errno of the step that
  // failed, 0 once the program runs, and that step's name (null for the
  // program's own execve()).
  int error;
  const char* failed_step;
};

// The child's code runs on a borrowed stack in shared memory before its
// program starts; the sanitizers' bookkeeping would take it for the parent.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] CHILD_CODE void FailChild(ChildSetup* setup, int error,
                                       const char* step = nullptr) {
  setup->error = error;
  setup->failed_step = step;
  if (setup->watch.installed) platform::EndWatchedChild();
  _exit(127);
}

// Sets the priority asked for, or, where the system refuses (only a
// privileged process may raise its priority, beyond what RLIMIT_NICE
// allows), the nearest one this process may have. Real-time only when
// `real_time`: otherwise a real-time policy inherited from the runner
// (started under chrt, say) is dropped, as it would keep the runner from
// its child.
CHILD_CODE void ApplyPriority(const PriorityMapping& priority, bool real_time) {
  if (real_time) {
    sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return;
  }
  const int policy = sched_getscheduler(0);
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    const sched_param ordinary = {};
    sched_setscheduler(0, SCHED_OTHER, &ordinary);
  }
  if (setpriority(PRIO_PROCESS, 0, priority.nice) == 0) return;

  int floor = -20;  // the highest priority RLIMIT_NICE lets us take
  rlimit limit;
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 40) {
    floor = 20 - static_cast<int>(limit.rlim_cur);
  }
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  const int nearest = std::max(priority.nice, std::min(current, floor));
  if (nearest != current) setpriority(PRIO_PROCESS, 0, nearest);
}

// Lowers both limits of `resource` to at most `most`.
CHILD_CODE int CapLimit(int resource, rlim_t most) {
  rlimit limit;
  if (getrlimit(resource, &limit) != 0) return errno;
  if (limit.rlim_max <= most) return 0;
  limit.rlim_max = most;
  limit.rlim_cur = std::min(limit.rlim_cur, most);
  return setrlimit(resource, &limit) == 0 ? 0 : errno;
}

// Keeps the child, and everything it starts, from raising itself above the
// priority it now has, as it could without privilege where RLIMIT_RTPRIO
// or RLIMIT_NICE allow: to a real-time priority above the runner's (which
// would stop the runner for good on a CPU they share), or to a nice value
// that leaves the runner little of that CPU. Descendants inherit the
// limits; only a privileged process is not bound by them.
CHILD_CODE int CapPriority() {
  sched_param param = {};
  const int policy = sched_getscheduler(0);
  const bool real_time =
      (policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(0, &param) == 0;
  const int error = CapLimit(RLIMIT_RTPRIO, real_time ? param.sched_priority : 0);
  if (error != 0) return error;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return errno;
  // RLIMIT_NICE of n lets a process lower its nice value to 20 - n.
  return CapLimit(RLIMIT_NICE, static_cast<rlim_t>(20 - nice));
}

CHILD_CODE int ChildMain(void* argument) {
  ChildSetup* setup = static_cast<ChildSetup*>(argument);

  // Standard streams: first moved above 2, so that none of the sources is
  // overwritten before it is copied, then into place. dup2() leaves the
  // copies in 0 to 2 open across execve(); everything else is closed by it.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(setup->std_fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) FailChild(setup, errno, "SetStandardStreams");
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) < 0) FailChild(setup, errno, "SetStandardStreams");
  }
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    FailChild(setup, errno, "SetStandardStreams");
  }

  ApplyPriority(*setup->priority, setup->real_time);
  const int priority_error = CapPriority();
  if (priority_error != 0) FailChild(setup, priority_error, "CapPriority");
  if (setup->restore_descriptor_limit &&
      setrlimit(RLIMIT_NOFILE, &setup->descriptor_limit) != 0) {
    FailChild(setup, errno, "RestoreDescriptorLimit");
  }
  if (setup->limit_file_size && setrlimit(RLIMIT_FSIZE, &setup->file_size_limit) != 0) {
    FailChild(setup, errno, "SetFileSizeLimit");
  }

  // Signals were blocked around clone() so that no handler of the runner's
  // could run on this borrowed stack. Handlers are reset before the mask is
  // restored, as execve() would reset them anyway; then every action the
  // runner changed for itself is put back as it found it (SIGXFSZ, which
  // it ignores, to its default), which execve() would not do for an
  // ignored signal.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
        action.sa_handler != SIG_IGN) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      sigaction(sig, &action, nullptr);
    }
  }
  for (size_t i = 0; i < setup->changed_action_count; ++i) {
    sigaction(setup->changed_actions[i].sig, &setup->changed_actions[i].found, nullptr);
  }
  if (sigprocmask(SIG_SETMASK, &setup->child_mask, nullptr) != 0) {
    FailChild(setup, errno, "RestoreSignalMask");
  }

  // Last, as its filter stops the child's exit and its execve(), which the
  // runner's answering thread lets go on.
  const int watch_error = platform::EnterMemoryWatch(&setup->watch);
  if (watch_error != 0) FailChild(setup, watch_error, "EnterMemoryWatch");
  if (setup->needs_listener && !setup->watch.installed) {
    const int refused = setup->watch.install_error;
    FailChild(setup, refused != 0 ? refused : ENOSYS, "LimitTasks");
  }

  // Searched as execvp() searches, except that a file the kernel cannot run
  // (ENOEXEC) is reported rather than handed to a shell. A candidate that
  // is not there is passed over without an execve(), each of which is now a
  // round trip to the runner.
  bool denied = false;
  int error = ENOENT;
  for (char* const* path = setup->candidates; *path != nullptr; ++path) {
    if (faccessat(AT_FDCWD, *path, F_OK, 0) == 0) execve(*path, setup->argv, setup->envp);
    error = errno;
    switch (error) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        FailChild(setup, error);
    }
  }
  FailChild(setup, denied ? EACCES : error);
}

// Opens a file of the child's /proc directory, kept open so that each
// reading is a single pread().
int OpenProcFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Ample for the child's few calls before execve(); small enough that a
// compiler probing each page of a large frame touches few.
constexpr size_t kChildStackSize = 64 * 1024;

// The process object answers for the child's end and final figures until
// it goes, so an ended child must wait, as a zombie, to be reaped. A SIGCHLD
// that whoever started this program left ignored (ignoring is inherited
// across execve) would have the kernel reap it at once, /proc entry and all.
// The child gets SIGCHLD back as it was found, for its own children.
bool KeepEndedChildrenForReaping() {
  struct sigaction found;
  if (sigaction(SIGCHLD, nullptr, &found) != 0) return false;
  if (found.sa_handler != SIG_IGN && !(found.sa_flags & SA_NOCLDWAIT)) return true;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGCHLD, &action, nullptr) != 0) return false;
  platform::RememberChangedAction(SIGCHLD, found);
  return true;
}

// Why the figure is sampled when the child could not be put under watch.
std::string SampledReason(const platform::MemoryWatchRequest& request) {
  if (request.channel < 0) return "this system has no seccomp listener";
  if (request.install_error == EBUSY) {
    return "another supervisor's seccomp listener already watches this process";
  }
  return std::string("seccomp refused the filter: ") + strerror(request.install_error);
}

}  // namespace

os::Failure platform::StartProcess(const os::ChildPlan& plan, ProcessObject* process) {
  // Only what this program uses: the program comes from the command line,
  // environment and directory are the runner's own.
  // The task limit is held over a tree, whose filter stops every start.
  if (plan.command_line == nullptr || plan.priority < 1 || plan.priority > 6 ||
      (plan.limits.tasks != 0 && !plan.tree)) {
    return os::Failed("StartProcess", EINVAL);
  }
  const PriorityMapping* priority = &kPriorities[plan.priority - 1];

  std::vector<std::string> words = platform::SplitCommandLine(plan.command_line);
  if (words.empty()) return os::Failed("CreateProcess", ENOENT, os::Step::kInvoking);
  std::vector<std::string> candidates =
      platform::ProgramCandidates(words[0], getenv("PATH"));
  std::vector<char*> candidate_pointers;
  for (std::string& candidate : candidates) candidate_pointers.push_back(candidate.data());
  candidate_pointers.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  ChildSetup setup = {};
  setup.candidates = candidate_pointers.data();
  setup.argv = argv.data();
  setup.envp = environ;
  setup.priority = priority;
  for (int i = 0; i < 3; ++i) {
    setup.std_fds[i] = plan.std_files[i] == os::kNoFile ? i : static_cast<int>(plan.std_files[i]);
  }

  // The launch runs in this memory until its execve(), and the answering
  // thread reads it through /proc, which an unprivileged process may do
  // only while this one is dumpable: a start after an earlier child's
  // (the runner has one child; a process that starts several, as the
  // boundary's tests do) opens it again until the new program runs.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (!KeepEndedChildrenForReaping()) return os::Failed("KeepEndedChildrenForReaping", errno);
  if (plan.tree) {
    // What the tree's processes leave orphaned comes to this program rather
    // than to init, and stays in the tree.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      return os::Failed("BecomeSubreaper", errno);
    }
    platform::RaiseDescriptorLimit();
  }
  setup.restore_descriptor_limit = platform::StartingDescriptorLimit(&setup.descriptor_limit);
  setup.needs_listener = plan.limits.tasks != 0;

  // The child's process object, its watch's thread among it, exists before
  // the child: that thread answers the child's calls while the runner's
  // own is suspended until the child's program starts.
  int pidfd = -1;
  process->limits = plan.limits;
  setup.limit_file_size =
      platform::ChildFileSizeLimit(plan.limits.output_bytes, &setup.file_size_limit);
  platform::MemoryWatch& watch = process->watch;
  watch.memory_limit = plan.limits.memory_bytes;
  // Without its figures or answers the child cannot be supervised: none is
  // left behind.
  auto fail = [&](const char* step, int error, os::Step kind = os::Step::kOther) {
    if (pidfd >= 0) {
      pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
      siginfo_t info;
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
      close(pidfd);
    }
    process->fd = -1;
    platform::CloseWatchedChild(&watch);
    platform::CloseMemoryWatch(&setup.watch);
    platform::LowerRunnerPriority();
    return os::Failed(step, error, kind);
  };
  if (!platform::PrepareMemoryWatch(&setup.watch, &pidfd)) {
    return fail("PrepareMemoryWatch", errno);
  }

  // The runner is suspended until the child's execve(), so the child can
  // borrow the unused part of the runner's stack. A mapping of its own would
  // cost a map and an unmap, and the unmap a TLB flush on every CPU the
  // child ran on.
  alignas(64) char stack[kChildStackSize];

  // Before the child can run: a real-time child could otherwise keep the
  // runner, and the thread that answers the child's calls, from their next
  // steps. Where the runner cannot run above it, the child gets "high"
  // instead.
  setup.real_time =
      priority->real_time && platform::RunAboveRealTimeChild(sched_get_priority_min(SCHED_FIFO));
  if (!platform::StartNotificationThread(&watch, &setup.watch, platform::RecordStopSignal)) {
    return fail("StartNotificationThread", errno);
  }
  // Every thread of the runner's now runs: the filter guards them all.
  // Under a tree with any limit that ends it as it runs (memory, tasks,
  // CPU or real time), it stops every call that starts a process from the
  // first, so that each start is checked at its call, and a process's CPU
  // time counts from its start: a fork tree let through unstopped spreads
  // over every CPU faster than the runner can find it, and takes seconds
  // to end. Without them a start is let through (a stopped one can fail
  // with EINTR) and the process is found at its first stopped call or
  // sample.
  const Limits& limits = plan.limits;
  const bool process_starts = plan.tree && (limits.memory_bytes != 0 || limits.tasks != 0 ||
                                            limits.user_ms != 0 || limits.cpu_ms != 0 ||
                                            limits.wall_ms != 0);
  // A tree's sum holds each member's brk: a member's peak of the mappings
  // says nothing of when it came, next to the others' figures.
  if (!platform::BuildWatchFilter(&setup.watch, process_starts, plan.tree, &watch.runner)) {
    return fail("BuildWatchFilter", errno);
  }
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &setup.parent_mask);
  // The child starts with the runner's mask, less what only the runner's
  // waits hold back.
  setup.child_mask = setup.parent_mask;
  setup.changed_actions = platform::ChangedActions(&setup.changed_action_count);
  platform::ReleaseStopSignals(&setup.child_mask);
  platform::ReleaseBrokenPipeSignal(&setup.child_mask);
  platform::UnblockWaitSignals(&setup.child_mask);
  const pid_t pid = clone(ChildMain, stack + kChildStackSize,
                          CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup,
                          &pidfd);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &setup.parent_mask, nullptr);
  if (pid < 0) {
    pidfd = -1;
    return fail("CreateProcess", clone_error, os::Step::kInvoking);
  }

  // The child has started its program or failed to; a listener it sent is
  // already in the channel, and nothing can follow it.
  if (setup.watch.channel >= 0) shutdown(setup.watch.channel, SHUT_WR);
  if (!platform::AwaitListener(&watch) && setup.error == 0) {
    setup.error = errno;
    setup.failed_step = "ReceiveListener";
  }
  if (watch.listener < 0) process->sampled_reason = SampledReason(setup.watch);
  platform::CloseMemoryWatch(&setup.watch);
  if (setup.error != 0) {
    return setup.failed_step != nullptr
               ? fail(setup.failed_step, setup.error)
               : fail("CreateProcess", setup.error, os::Step::kInvoking);
  }
  // Until its execve() the child shared this memory; now that its program
  // runs, nothing of the runner's is to be read or written from outside:
  // /proc/PID/mem, ptrace and process_vm_* of a process of the same user
  // need it to be dumpable (a privileged one is not bound by this).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The child's program runs, at the priority it could have.
  platform::SettleRunnerPriority(pid);

  process->fd = pidfd;
  process->pid = pid;
  process->stat_fd = OpenProcFile(pid, "stat");
  if (process->stat_fd < 0 || !platform::OpenWatchedChild(&watch, pid)) {
    return fail("OpenWatchedChild", errno);
  }
  if (plan.tree) {
    platform::ProcessTree* tree = platform::CreateProcessTree();
    if (tree == nullptr) return fail("CreateProcessTree", errno);
    if (plan.names_processes) platform::KeepTreeCommandLines(tree);
    platform::SetTreeRoot(tree, pid);
    if (watch.listener < 0) platform::KillTreeByIds(tree);
    // Seen by the answering thread once the launch is done.
    watch.tree = tree;
  }
  if (plan.limits.tasks != 0) {
    const uint64_t most = std::min<uint64_t>(plan.limits.tasks, INT_MAX);
    watch.tasks = platform::CreateTaskCount(static_cast<int>(most), pid);
    if (watch.tasks == nullptr) return fail("CreateTaskCount", errno);
  }
  platform::LaunchDone(&watch);
  return os::Failure();
}
