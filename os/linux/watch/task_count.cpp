#include "task_count.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cpu_turn.h"
#include "monotonic_clock.h"
#include "proc_file.h"
#include "process_tree.h"
#include "thread_place.h"

namespace platform {

// A call let go on that may not have created its task yet.
struct CallInFlight {
  pid_t thread;
  long number;
  // One that starts a process: its thread's children as it was let go on
  // (-1: unknown); one more shows it done.
  bool starts_process;
  long children_before;
};

struct TaskCount {
  std::mutex lock;
  int limit = 0;  // 0: none
  pid_t root = 0;
  // The tree's processes not yet seen reaped, each with its open
  // /proc/PID/stat, which fails once it is reaped (a pid used again is
  // another file).
  std::unordered_map<pid_t, int> processes;
  std::vector<CallInFlight> in_flight;
  // Threads that may have started a process since the last reading: their
  // children are looked for there. Past this many, the whole tree is.
  std::vector<pid_t> forkers;
  bool walk_all = false;
  // The count at the last reading, and the calls let go on since: no more
  // tasks can be there now than both together.
  int counted = 1;
  int let_go = 0;
  int peak = 1;
  int refused = 0;
};

namespace {

constexpr size_t kMostForkers = 256;

// What /proc/PID/stat says of a process: its state, its parent and its
// threads; false once it is reaped.
struct ProcessStat {
  char state = 'X';
  pid_t parent = 0;
  long threads = 0;
};

bool ReadProcessStat(int stat_fd, ProcessStat* stat) {
  char text[1024];
  const ssize_t n = pread(stat_fd, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command name in parentheses may hold anything; the fields after it
  // are counted from the state, field 3; num_threads is field 20.
  const char* fields = strrchr(text, ')');
  int parent;
  return fields != nullptr &&
         sscanf(fields + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld",
                &stat->state, &parent, &stat->threads) == 3 &&
         (stat->parent = parent, true);
}

// The children of one thread, found in its own folder, whichever process
// it belongs to.
bool ChildrenOfThread(pid_t thread, std::vector<pid_t>* children) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(thread),
           static_cast<int>(thread));
  return ReadChildrenFile(path, children);
}

// The children of every thread of a process.
void ChildrenOfProcess(pid_t pid, std::vector<pid_t>* children) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  const int task_dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_dir < 0) return;
  ForEachThreadBut(task_dir, 0, [children](const char* thread) {
    ChildrenOfThread(static_cast<pid_t>(atoi(thread)), children);
    return false;
  });
  close(task_dir);
}

void Add(TaskCount* count, pid_t pid) {
  if (pid <= 0 || count->processes.count(pid) != 0) return;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) count->processes[pid] = fd;
}

// Every process of the tree: the runner's children (the root and the
// orphans it adopted), theirs, and so on down.
void FindAll(TaskCount* count) {
  std::vector<pid_t> found;
  ChildrenOfProcess(getpid(), &found);
  for (size_t i = 0; i < found.size(); ++i) {
    Add(count, found[i]);
    ChildrenOfProcess(found[i], &found);
  }
  count->walk_all = false;
}

// The processes started since the last reading: among the children of the
// threads that started them, or anywhere in the tree when one of those
// threads has ended (its children went to another) or a call put its
// process elsewhere (CLONE_PARENT).
void FindStarted(TaskCount* count) {
  std::vector<pid_t> found;
  for (pid_t forker : count->forkers) {
    if (!ChildrenOfThread(forker, &found)) count->walk_all = true;
  }
  for (pid_t pid : found) Add(count, pid);
  // A thread whose call may still be under way is looked at again.
  count->forkers.erase(
      std::remove_if(count->forkers.begin(), count->forkers.end(),
                     [count](pid_t forker) {
                       return std::none_of(
                           count->in_flight.begin(), count->in_flight.end(),
                           [forker](const CallInFlight& call) { return call.thread == forker; });
                     }),
      count->forkers.end());
  if (count->walk_all) FindAll(count);
}

// The number of children a thread has; -1 when it is gone.
long ChildCount(pid_t thread) {
  std::vector<pid_t> children;
  return ChildrenOfThread(thread, &children) ? static_cast<long>(children.size()) : -1;
}

// Whether a call let go on may not have created its task yet. One that
// starts a process is done once its thread has one child more. A thread
// that runs after starting a thread is watched until it shows where it is,
// or has run for far longer than starting a thread takes (it shares the
// caller's memory: nothing is copied): it has then left the call (a main
// thread that computes on after starting its workers, say). One kept from
// the CPU is taken to be in the call, after a bound.
bool MayBeUnderWay(const CallInFlight& call) {
  constexpr int64_t kPastCallRunNs = 2000000;
  constexpr int64_t kBoundNs = 50000000;
  const int64_t give_up = MonotonicNs() + kBoundNs;
  int64_t ran_before = -1;
  for (;;) {
    // The filter's wait, before the next call is taken or after this one's
    // answer, is taken for this call's, as the listener's calls are not
    // known here.
    const ThreadPlace place = PlaceOfThread(AT_FDCWD, call.thread, call.number, nullptr);
    if (place == ThreadPlace::kElsewhere || place == ThreadPlace::kAtNextCall) return false;
    if (call.starts_process) {
      return call.children_before < 0 || ChildCount(call.thread) <= call.children_before;
    }
    if (place == ThreadPlace::kInCall) return true;
    const int64_t ran = RunTimeOfThread(AT_FDCWD, call.thread);
    if (ran < 0) return false;
    if (ran_before < 0) ran_before = ran;
    if (ran - ran_before >= kPastCallRunNs) return false;
    if (MonotonicNs() >= give_up) return true;
    // Lets that thread run here first, if it waits for this CPU.
    LetWaitingThreadRun();
  }
}

// Reads the count now: every task of the tree's processes, and one for each
// call let go on that may not have made its own yet. Returns whether an
// orphan the runner adopted has ended and waits to be reaped.
bool Recount(TaskCount* count) {
  // The calls found done first: what they made is then there to be found.
  count->in_flight.erase(
      std::remove_if(count->in_flight.begin(), count->in_flight.end(),
                     [](const CallInFlight& call) { return !MayBeUnderWay(call); }),
      count->in_flight.end());
  FindStarted(count);
  int tasks = 0;
  bool orphan_ended = false;
  const pid_t runner = getpid();
  for (auto process = count->processes.begin(); process != count->processes.end();) {
    ProcessStat stat;
    if (!ReadProcessStat(process->second, &stat)) {
      close(process->second);
      process = count->processes.erase(process);
      continue;
    }
    tasks += static_cast<int>(stat.threads);
    if (stat.state == 'Z' && stat.parent == runner && process->first != count->root) {
      orphan_ended = true;
    }
    ++process;
  }
  count->counted = tasks + static_cast<int>(count->in_flight.size());
  count->let_go = 0;
  // Calls under way may have made their task already: the peak takes only
  // what is surely there.
  count->peak = std::max(count->peak, tasks);
  return orphan_ended;
}

void Settle(TaskCount* count, pid_t caller) {
  count->in_flight.erase(std::remove_if(count->in_flight.begin(), count->in_flight.end(),
                                        [caller](const CallInFlight& call) {
                                          return call.thread == caller;
                                        }),
                         count->in_flight.end());
}

void LetGo(TaskCount* count, const TaskCall& call) {
  ++count->let_go;
  count->peak = std::max(count->peak, count->counted + count->let_go);
  const bool makes_thread = call.flags_known && (call.flags & CLONE_THREAD);
  // CLONE_PARENT makes a child of the caller's parent: that one is not
  // seen done by the caller's children.
  const bool own_child = !makes_thread && call.flags_known && !(call.flags & CLONE_PARENT);
  count->in_flight.push_back(
      {call.caller, call.number, !makes_thread, own_child ? ChildCount(call.caller) : -1});
  if (makes_thread) return;
  if (!call.flags_known || (call.flags & CLONE_PARENT)) count->walk_all = true;
  if (std::find(count->forkers.begin(), count->forkers.end(), call.caller) !=
      count->forkers.end()) {
    return;
  }
  if (count->forkers.size() < kMostForkers) {
    count->forkers.push_back(call.caller);
  } else {
    count->walk_all = true;
  }
}

}  // namespace

TaskCount* CreateTaskCount(int limit, pid_t root) {
  auto* count = new TaskCount;
  count->limit = std::max(limit, 0);
  count->root = root;
  Add(count, root);
  if (count->processes.empty()) {
    delete count;
    errno = ESRCH;
    return nullptr;
  }
  return count;
}

void DestroyTaskCount(TaskCount* count) {
  if (count == nullptr) return;
  for (const auto& process : count->processes) close(process.second);
  delete count;
}

bool MayCreateTask(TaskCount* count, const TaskCall& call, ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(count->lock);
  // One thread makes one call at a time: its last is done.
  Settle(count, call.caller);
  // Within the highest count so far, the call can neither break the limit
  // nor make a new peak: it goes on unread.
  const int bound = count->counted + count->let_go;
  if (bound < count->peak && (count->limit == 0 || bound < count->limit)) {
    LetGo(count, call);
    return true;
  }
  const bool orphan_ended = Recount(count);
  const bool over = count->limit != 0 && count->counted >= count->limit;
  // The runner reaps the orphans it adopted; those that ended are reaped
  // now rather than at the next sample, where they would take the place.
  if (over && orphan_ended && tree != nullptr) {
    ReapTreeOrphans(tree);
    Recount(count);
  }
  if (count->limit != 0 && count->counted >= count->limit) {
    ++count->refused;
    return false;
  }
  LetGo(count, call);
  return true;
}

void NoteTaskCaller(TaskCount* count, pid_t caller) {
  std::lock_guard<std::mutex> hold(count->lock);
  Settle(count, caller);
}

void SampleTasks(TaskCount* count) {
  std::lock_guard<std::mutex> hold(count->lock);
  count->walk_all = true;
  Recount(count);
}

TaskFigures ReadTaskFigures(TaskCount* count) {
  std::lock_guard<std::mutex> hold(count->lock);
  TaskFigures figures;
  figures.peak = count->peak;
  figures.refused = count->refused;
  return figures;
}

}  // namespace platform
