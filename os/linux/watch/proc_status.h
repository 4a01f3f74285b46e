// What /proc/PID/status says of a process's memory: the fields the layer
// uses, parsed in one place.
#ifndef ZORVIK_PLATFORM_WATCH_PROC_STATUS_H
#define ZORVIK_PLATFORM_WATCH_PROC_STATUS_H

#include <stdint.h>

namespace platform {

// In bytes. A process whose memory is gone (a zombie, or a group leader
// that has ended before its other threads) has no such lines: both are 0.
struct ProcStatus {
  uint64_t mapped_peak = 0;    // VmPeak: the most the mappings have ever held
  uint64_t resident_peak = 0;  // VmHWM: the most the resident set has held
};

// Parses the file's text; fields it lacks stay 0.
void ParseProcStatus(const char* text, ProcStatus* status);

// Reads and parses such a file kept open; false with errno set when it
// cannot be read.
bool ReadKeptProcStatus(int fd, ProcStatus* status);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_PROC_STATUS_H
