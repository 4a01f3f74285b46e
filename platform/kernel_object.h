// What a HANDLE points to inside the layer: one object per open file,
// process or thread, owning the descriptors that stand behind it. Like a
// Windows process's handle table, every live object is listed, so that a
// handle is checked before use and an object never closed stays reachable.
#ifndef ZORVIK_PLATFORM_KERNEL_OBJECT_H
#define ZORVIK_PLATFORM_KERNEL_OBJECT_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "child_limits.h"
#include "watch/memory_watch.h"
#include "windows_api.h"

namespace platform {

struct CpuTimer;

struct KernelObject {
  enum class Kind { kFile, kProcess, kThread, kJob };

  explicit KernelObject(Kind k, int descriptor = -1);
  virtual ~KernelObject();
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // What this program's exit must do for the object that closing its
  // descriptors does not; called for every live object, once, at exit.
  virtual void AtProgramExit() {}

  Kind kind;
  int fd;  // the open file, or the process's pidfd; -1 for a thread

 private:
  friend KernelObject* FromHandle(HANDLE handle);
  static void ReleaseLiveObjects();  // at exit
  KernelObject* previous_ = nullptr;  // in the list of live objects
  KernelObject* next_ = nullptr;
};

// A child created by CreateProcessA. The child is never reaped before its
// handle is closed or this program exits, so its pid (and /proc entry)
// cannot be reused while the handle lives, and its final figures stay
// readable while it is a zombie.
struct ProcessObject : KernelObject {
  // The pidfd and pid are filled in once the child has been created.
  ProcessObject() : KernelObject(Kind::kProcess) {}
  ~ProcessObject() override;
  void AtProgramExit() override;

  pid_t pid = 0;
  int stat_fd = -1;   // /proc/PID/stat: the user/kernel split of the CPU time
  int signal_fd = -1;  // the wait's signals (wait_signals.h), from the first wait on
  ChildLimits limits;  // as the runner told them before creating it
  MemoryWatch watch;   // its committed memory
  int64_t creation_time = 0;  // FILETIME units since 1601
  int64_t exit_time = 0;      // likewise; 0 while the child runs

  // Created suspended: its program's calls wait for ResumeThread.
  bool launch_held = false;
  bool ended = false;       // its end has been seen and final figures read
  bool terminated = false;  // TerminateProcess killed it
  DWORD exit_code = 0;
  // How it ended, once its end is known: CLD_EXITED with its exit status,
  // or CLD_KILLED or CLD_DUMPED with the signal; 0 before.
  int end_code = 0;
  int end_status = 0;
  CpuTimer* cpu_timer = nullptr;  // wakes the wait when the time limit nears

  // CPU times in nanoseconds, never falling from one reading to the next.
  uint64_t user_ns = 0;
  uint64_t kernel_ns = 0;
};

// A process's first thread: all ResumeThread needs of it.
struct ThreadObject : KernelObject {
  ThreadObject() : KernelObject(Kind::kThread) {}
  HANDLE process = nullptr;
};

// A job: the process assigned to it and every process that one starts,
// measured as one (watch/process_tree.h), which the process owns.
struct JobObject : KernelObject {
  JobObject() : KernelObject(Kind::kJob) {}
  HANDLE process = nullptr;  // null until one is assigned
};

inline HANDLE ToHandle(KernelObject* object) { return static_cast<HANDLE>(object); }
// The live object behind a handle, or null when it is none.
KernelObject* FromHandle(HANDLE handle);

// The process behind a handle, or null (with the last error set) when the
// handle is not a process.
ProcessObject* ProcessFromHandle(HANDLE handle);

// The current time in FILETIME units: 100 ns since 1601-01-01.
int64_t FileTimeNow();

// Records errno as the calling thread's last error.
void SetLastErrorFromErrno();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_KERNEL_OBJECT_H
