#include "traced_child.h"

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace platform {
namespace {

// The trap an exec raises in a tracee comes as if the tracee had sent it to
// itself with kill(). A program that does exactly that while traced loses
// its trap: nothing tells the two apart.
bool IsExecTrap(pid_t task, int signal) {
  if (signal != SIGTRAP) return false;
  siginfo_t info;
  if (ptrace(PTRACE_GETSIGINFO, task, nullptr, &info) != 0) return false;
  return info.si_code == SI_USER && info.si_pid == task;
}

}  // namespace

int LetTracedChildrenGoOn() {
  int let_go = 0;
  for (;;) {
    // Stops alone: an ended child is left unreaped for its figures. A
    // traced thread is a task of its own (__WALL).
    siginfo_t info = {};
    if (waitid(P_ALL, 0, &info, WSTOPPED | WNOHANG | __WALL) != 0 || info.si_pid == 0) {
      return let_go;
    }
    if (info.si_code != CLD_TRAPPED) continue;  // an untraced child's own stop
    const int signal = IsExecTrap(info.si_pid, info.si_status) ? 0 : info.si_status;
    // Fails only when the task has been killed meanwhile.
    ptrace(PTRACE_DETACH, info.si_pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    ++let_go;
  }
}

}  // namespace platform
