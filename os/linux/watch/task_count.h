// The tasks of a whole tree (process_tree.h), counted as the kernel's pids
// controller counts them, and held to a limit at the calls that create one.
//
// A task is a process or a thread. It counts from its creation until it is
// reaped: a thread at its end (the kernel reaps it itself), a process when
// its parent waits for it, a zombie counting till then, and a process's
// first thread, ended before the others, with its process. Under a tree
// every call that creates a task (fork, vfork, clone, clone3) is stopped,
// so the count rises only through calls seen here; it falls unseen (ends,
// waits), and is read from the kernel when it matters: the sum over the
// tree's processes not yet reaped of their threads (num_threads in
// /proc/PID/stat, which keeps a zombie's one and an ended first thread
// until its process is reaped).
//
// A call past the limit fails with EAGAIN, as fork() fails on a machine at
// its limit; the run goes on. Calls let go on but not yet done count, so
// that two threads' calls at the limit less one cannot both go on.
#ifndef ZORVIK_PLATFORM_WATCH_TASK_COUNT_H
#define ZORVIK_PLATFORM_WATCH_TASK_COUNT_H

#include <stdint.h>
#include <sys/types.h>

namespace platform {

struct ProcessTree;
struct TaskCount;

// Runner, before the root's program runs: counts the tasks of the tree
// whose first process is `root`, at most `limit` of them. Null with errno
// set when it cannot.
TaskCount* CreateTaskCount(int limit, pid_t root);
void DestroyTaskCount(TaskCount* count);

// A stopped call that creates a task.
struct TaskCall {
  pid_t caller = 0;  // the calling thread
  long number = 0;   // the call's number, in the caller's ABI
  // The clone flags it asks for (fork: none; vfork: CLONE_VM | CLONE_VFORK),
  // when they are known: clone3's are in the caller's memory.
  uint64_t flags = 0;
  bool flags_known = false;
};

// Answering thread: whether the call may go on; false when it would take
// the count past the limit, and is to fail with EAGAIN. `tree` reaps the
// ended orphans the runner adopted before a call is refused for them.
bool MayCreateTask(TaskCount* count, const TaskCall& call, ProcessTree* tree);

// Answering thread, at every other stopped call: the caller is done with
// the call it made before.
void NoteTaskCaller(TaskCount* count, pid_t caller);

// Runner, at a sample: finds every process of the tree, those a call could
// hide from the count included, and counts them all.
void SampleTasks(TaskCount* count);

struct TaskFigures {
  int peak = 0;     // the most tasks at once
  int refused = 0;  // calls failed with EAGAIN
};
TaskFigures ReadTaskFigures(TaskCount* count);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_TASK_COUNT_H
