#include "resident_peak.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

bool ReadResidentPeak(int status_fd, std::atomic<uint64_t>* peak) {
  // Some 1.5 KB on today's kernels; VmHWM comes in its first half.
  char buffer[4096];
  const ssize_t n = pread(status_fd, buffer, sizeof buffer - 1, 0);
  if (n < 0) return false;
  buffer[n] = '\0';
  const char* line = strstr(buffer, "\nVmHWM:");
  if (line == nullptr) return true;
  char* end;
  const unsigned long long kilobytes = strtoull(line + 7, &end, 10);
  if (end == line + 7) return true;
  const uint64_t bytes = static_cast<uint64_t>(kilobytes) * 1024;
  uint64_t kept = peak->load();
  while (bytes > kept && !peak->compare_exchange_weak(kept, bytes)) {
  }
  return true;
}

uint64_t ChildsOwnResidentPeak(long ru_maxrss_kb, uint64_t runner_peak) {
  if (ru_maxrss_kb <= 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(ru_maxrss_kb) * 1024;
  return bytes > runner_peak ? bytes : 0;
}

uint64_t RunnerResidentPeak() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UINT64_MAX;
  std::atomic<uint64_t> peak{0};
  const bool read = ReadResidentPeak(fd, &peak);
  close(fd);
  return read && peak != 0 ? peak.load() : UINT64_MAX;
}

uint64_t CommittedFloorAtDeath(uint64_t resident_peak, uint64_t resident_shared,
                               uint64_t committed_whole, uint64_t stack_limit) {
  if (committed_whole == 0 || resident_peak <= resident_shared) return 0;
  const uint64_t most =
      stack_limit > UINT64_MAX - committed_whole ? UINT64_MAX : committed_whole + stack_limit;
  return std::min(resident_peak - resident_shared, most);
}

}  // namespace platform
