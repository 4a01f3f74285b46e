/*
 * Keeps the highest VmHWM reading of a child, tells from ru_maxrss and the runner's own peak
 * whether the kernel's figure is the child's, and from the resident peak derives a floor for the
 * committed memory of a child killed unread.
 */
#include "resident_peak.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "proc_status.h"

namespace platform {

bool ReadResidentPeak(int status_fd, std::atomic<uint64_t>* peak) {
  ProcStatus status;
  if (!ReadKeptProcStatus(status_fd, &status)) return false;
  KeepResidentPeak(status, peak);
  return true;
}

void KeepResidentPeak(const ProcStatus& status, std::atomic<uint64_t>* peak) {
  const uint64_t bytes = status.resident_peak;
  uint64_t kept = peak->load();
  // A failed exchange reloads `kept`, so the loop ends once this or another thread has stored a
  // value at least `bytes`; the peak never falls.
  while (bytes > kept && !peak->compare_exchange_weak(kept, bytes)) {
  }
}

uint64_t ChildsOwnResidentPeak(long ru_maxrss_kb, uint64_t runner_peak) {
  if (ru_maxrss_kb <= 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(ru_maxrss_kb) * 1024;
  // E.g. 2048 kB gives 2,097,152 bytes, taken only when above the runner's peak.
  return bytes > runner_peak ? bytes : 0;
}

uint64_t RunnerResidentPeak() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UINT64_MAX;
  std::atomic<uint64_t> peak{0};
  const bool read = ReadResidentPeak(fd, &peak);
  close(fd);
  // A zero reading counts as unread too.
  return read && peak != 0 ? peak.load() : UINT64_MAX;
}

uint64_t CommittedFloorAtDeath(uint64_t resident_peak, uint64_t resident_shared,
                               uint64_t committed_whole, uint64_t stack_limit) {
  if (committed_whole == 0 || resident_peak <= resident_shared) return 0;
  // Saturates: an unlimited stack, UINT64_MAX, leaves the floor at the peak less shared pages.
  const uint64_t most =
      stack_limit > UINT64_MAX - committed_whole ? UINT64_MAX : committed_whole + stack_limit;
  return std::min(resident_peak - resident_shared, most);
}

}  // namespace platform
