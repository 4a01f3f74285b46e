// What keeps the child from reaching the runner through the calls that act
// on a process named by its id.
//
// The child runs as the runner's user, so every such call could stop the
// runner (kill with SIGSTOP), kill it, starve it (setpriority,
// sched_setaffinity), shrink its limits (prlimit64), or read and write its
// memory (ptrace, process_vm_writev). The filter compares the argument that
// names the target with the runner's own ids, known when the filter is
// built: its pid and the id of each of its threads, its process group, its
// user. A call that names none of them is never stopped for it; one that
// names one is stopped, and refused with EPERM unless the caller lives in
// another PID namespace than the runner, where the same number is another
// process (see AnswerCallNamingRunner).
//
// The rules are one table, over the calls' names; the filter expands it in
// every ABI, as it does the memory calls (watched_calls.h).
#ifndef ZORVIK_PLATFORM_WATCH_RUNNER_GUARD_H
#define ZORVIK_PLATFORM_WATCH_RUNNER_GUARD_H

#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "watched_calls.h"

namespace platform {

// The runner as the filter knows it.
struct RunnerIds {
  // Its pid and the ids of its threads. The runner starts every thread it
  // has (the one that answers the child's calls) before the filter is
  // built, and none after: a thread started later would need a filter of
  // its own for the processes started after it.
  static constexpr size_t kMostThreads = 8;
  pid_t threads[kMostThreads] = {};
  size_t thread_count = 0;
  pid_t group = 0;  // its process group
  uid_t user = 0;   // its real user id
};

// Reads the runner's ids as they are now. Fails with E2BIG when it has more
// threads than the filter has room for, or with the errno of /proc.
bool ReadRunnerIds(RunnerIds* runner);

// The forms in which an argument can name the runner.
enum RunnerForm : unsigned {
  kRunnerProcess = 1u << 0,  // its pid or one of its threads' ids
  kRunnerGroup = 1u << 1,    // its process group, as a positive number
  kRunnerGroupNegated = 1u << 2,  // its process group negated (kill, F_SETOWN)
  kRunnerUser = 1u << 3,  // its user id, or 0: the caller's, the same
  // 0: the caller's own process group, the runner's while the caller has
  // not left it (the child starts in it).
  kCallersGroup = 1u << 4,
  // kill's -1: every process the caller may signal, the runner among them.
  kEveryProcess = 1u << 5,
};

// One rule: call `call` names the runner when its argument `id_argument`
// has one of `forms`; only when argument `when` (if not -1) equals `value`,
// or, with `unless`, differs from it.
struct GuardRule {
  long WatchedCalls::*call;
  int id_argument;
  unsigned forms;
  int when = -1;
  uint32_t value = 0;
  bool unless = false;
};

// Every rule, the rules of one call next to each other.
extern const GuardRule kGuardRules[];
extern const size_t kGuardRuleCount;

// The values argument words in `forms` take when they name the runner, as
// the kernel reads them (pid_t, int and uid_t alike: the low 32 bits).
// Returns how many it wrote to out (room for kMostRunnerValues).
constexpr size_t kMostRunnerValues = RunnerIds::kMostThreads + 6;
size_t RunnerValues(const RunnerIds& runner, unsigned forms, uint32_t* out);

// The forms in which a call stopped by the filter names the runner by the
// rules above; 0 when it does not.
unsigned RunnerFormsNamed(const seccomp_data& call, const RunnerIds& runner);

// Answers a call that names the runner: refused with EPERM when the caller
// shares the runner's PID namespace, or its namespace cannot be told. A
// caller in another one (a sandbox's) names another process by the same
// number: its call goes on as without the runner. A call that names only
// the caller's own group is refused while that group is the runner's.
// Returns whether the call
// was answered: not when it names no runner, nor when it goes on but is
// one the memory watch answers too (a signal), which is then left to it.
bool AnswerCallNamingRunner(int listener, const seccomp_notif& call, const RunnerIds& runner);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_RUNNER_GUARD_H
