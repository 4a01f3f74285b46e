#include "resident_peak.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

}  // namespace platform
