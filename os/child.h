// The one child the runner supervises, as the system gives it: started with
// its limits, waited on until a deadline (learning why the wait ended),
// read, stopped, ended with everything it started, and asked how it ended.
// Getters only read; every step that changes something is a call of its
// own, and a failed step comes back with its name (failure.h).
//
// Windows makes the system's own process and job calls; Linux drives the
// memory watch (a seccomp listener) and, with a tree, the whole-tree watch.
#ifndef ZORVIK_OS_CHILD_H
#define ZORVIK_OS_CHILD_H

#include <stdint.h>

#include <memory>
#include <string>

#include "os/failure.h"
#include "os/files.h"
#include "os/run_limits.h"

namespace os {

// A wait with no deadline: it ends with the child, a limit or a signal.
constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

struct ChildPlan {
  // As typed: the system's runtime splits it into the program's words.
  char* command_line = nullptr;
  // 1 idle, 2 below normal, 3 normal, 4 above normal, 5 high, 6 real-time.
  int priority = 3;
  // The child's standard input, output and error; kNoFile: the runner's.
  File std_files[3] = {kNoFile, kNoFile, kNoFile};
  // The child and every process it starts, measured and ended as one.
  bool tree = false;
  // With a tree: each process is to be named (take_new_process). Reading a
  // process's command line waits for any change of its mappings under way,
  // as a fork's, which a starved process can hold for as long as it waits
  // for a CPU: without names, none is read.
  bool names_processes = false;
  // The limits a wait ends on as soon as the child crosses one, where the
  // system can tell; none (all 0) leaves every breach to the samples. The
  // task limit, with a tree, is held whatever the wait, and so is the
  // output limit, the system's own: no regular file the child or a
  // process it starts writes grows past it (Linux only).
  Limits limits;
};

// Why a wait ended.
enum class Wake {
  kEnded,       // the child has ended
  kDeadline,    // its time is up
  kLimit,       // a figure crossed a limit (run_limits.h)
  kStopSignal,  // a signal asked the runner to stop (stop_signals.h)
};

// The child's figures, with a tree the tree's, never falling from one
// reading to the next.
struct Figures {
  uint64_t memory_bytes = 0;    // peak committed memory
  uint64_t resident_peak = 0;   // the child's own peak resident set; 0: unknown
  uint64_t user_ms = 0;         // user-mode CPU time
  uint64_t system_ms = 0;       // kernel-mode CPU time
  uint64_t processes = 1;       // with a tree: every process seen, the child's included
  uint64_t active_processes = 0;  // with a tree: those running at this reading
  bool ended = false;           // read after the child's end: final
  // Under a task limit, where the system counts them: the most tasks at
  // once, and the starts it refused; -1 where it does not.
  int64_t tasks_peak = -1;
  int64_t tasks_refused = -1;
  // Under an output limit: a process of the run died of a write past it
  // (SIGXFSZ), the child or, with a tree, any process of it seen to end.
  bool oversize_write_ended = false;
};

// How the watch measures memory: exactly, every call that changes the
// figure seen, or by samples alone, with the reason.
struct WatchMode {
  bool exact = true;
  std::string reason;  // empty when exact
};

// How the child ended, as its parent learns it.
struct Ending {
  unsigned exit_code = 0;  // when it exited
  int signal = 0;          // the signal that ended it; 0 when it exited
  bool core_dumped = false;
};

class Child {
 public:
  Child();
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the child; its figures are counted from here.
  Failure start(const ChildPlan& plan);
  // Waits at most `timeout_ms` (kNoDeadline: no deadline).
  Wake wait(uint32_t timeout_ms);
  // Reads the figures; once `ended` is seen, they are final.
  Failure read(Figures* figures);
  // Ends the child (with a tree, the whole tree) with `exit_code` where
  // the system keeps one; returns once it has ended, or after a bound.
  Failure stop(unsigned exit_code);
  // Once the child has ended or been stopped: ends what is left of its
  // tree (counting it in *killed) and lets go of the watch. The figures
  // read after it are final.
  Failure finish(uint64_t* killed);
  // How it ended; false while that is not known.
  bool ending(Ending* ending);
  // The part of the peak that is thread stacks counted by use; 0 where the
  // system tells none apart.
  uint64_t stacks_share();
  // With a tree: the next process not named before, with its command line
  // (or program); false when every one seen so far has been.
  bool take_new_process(uint32_t* pid, std::string* name);
  // How memory is being measured.
  WatchMode watch_mode();
  // The child's process id, once started.
  uint32_t id() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace os

#endif  // ZORVIK_OS_CHILD_H
