#include "ending_signal.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "proc_file.h"

namespace platform {
namespace {

// PIDFD_GET_INFO's answer, as <linux/pidfd.h> of Linux 6.15 has it (the
// system's headers here may be older): the first 64 bytes, which every
// kernel that knows the call fills as far as it can.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;  // as wait() gives it
};
static_assert(sizeof(PidfdInfo) == 64, "PIDFD_INFO_SIZE_VER0");
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoExit = 1u << 3;

// A wait() status: the signal that ended the process, or 0.
int SignalOf(int status) {
  const int sig = status & 0x7f;
  return sig != 0 && sig != 0x7f ? sig : 0;
}

// Once reaped; false before, and on kernels that do not keep it.
bool StatusAfterReaping(int pidfd, int* status) {
  PidfdInfo info = {};
  info.mask = kPidfdInfoExit;
  if (ioctl(pidfd, kPidfdGetInfo, &info) != 0 || !(info.mask & kPidfdInfoExit)) return false;
  *status = info.exit_code;
  return true;
}

// While a zombie: field 52 of its stat file. False when it is none, or no
// longer there.
bool ZombieStatus(pid_t pid, int* status) {
  char path[32], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (ReadProcFile(AT_FDCWD, path, text, sizeof text) <= 0) return false;
  // The command name in parentheses may hold anything: the fields after it
  // are counted from the state, field 3.
  const char* field = strrchr(text, ')');
  if (field == nullptr || field[1] != ' ' || field[2] != 'Z') return false;
  constexpr int kStatusField = 52;
  for (int number = 2; number < kStatusField; ++number) {
    field = strchr(field + 1, ' ');
    if (field == nullptr) return false;  // a kernel before Linux 3.5
  }
  *status = atoi(field + 1);
  return true;
}

}  // namespace

int EndingSignal(int pidfd, pid_t pid) {
  int status;
  if (StatusAfterReaping(pidfd, &status)) return SignalOf(status);
  // The stat file read is that zombie's only if it is still one once read:
  // a process signalled with 0 exists until it is reaped.
  if (ZombieStatus(pid, &status) && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) {
    return SignalOf(status);
  }
  if (StatusAfterReaping(pidfd, &status)) return SignalOf(status);
  return 0;
}

}  // namespace platform
