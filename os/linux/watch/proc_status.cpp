#include "proc_status.h"

#include <string.h>

#include "proc_file.h"

namespace platform {
namespace {

// The figure of the line `name` ("\nVmPeak:"), given in kB, in bytes; 0
// when there is no such line.
uint64_t KilobytesOf(const char* text, const char* name) {
  const char* line = strstr(text, name);
  if (line == nullptr) return 0;
  const char* digit = line + strlen(name);
  while (*digit == ' ' || *digit == '\t') ++digit;
  uint64_t kilobytes = 0;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    if (kilobytes > UINT64_MAX / 10 / 1024) return UINT64_MAX;
    kilobytes = kilobytes * 10 + static_cast<uint64_t>(*digit - '0');
  }
  return kilobytes * 1024;
}

}  // namespace

void ParseProcStatus(const char* text, ProcStatus* status) {
  status->mapped_peak = KilobytesOf(text, "\nVmPeak:");
  status->resident_peak = KilobytesOf(text, "\nVmHWM:");
}

bool ReadKeptProcStatus(int fd, ProcStatus* status) {
  // Some 1.5 KB on today's kernels; the Vm lines come in its first half.
  char text[4096];
  if (ReadKeptProcFile(fd, text, sizeof text) < 0) return false;
  ParseProcStatus(text, status);
  return true;
}

}  // namespace platform
