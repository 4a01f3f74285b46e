// The peak resident set of a child: the figure `time -v` shows for one
// process, as Windows shows PeakWorkingSetSize.
//
// The kernel's own rusage figure (ru_maxrss) cannot be used for a child
// started vfork-style: at its execve() the kernel raises it to the peak of
// the memory the child then still shared with the runner, the runner's
// own. The peak of the child's own memory is VmHWM in /proc/PID/status,
// which lasts only as long as that memory: it is gone once the process has
// exited, and starts again from the new program's at each execve(). So it
// is read while the child runs, and the highest reading is kept.
#ifndef ZORVIK_PLATFORM_RESIDENT_PEAK_H
#define ZORVIK_PLATFORM_RESIDENT_PEAK_H

#include <atomic>
#include <cstdint>

namespace platform {

// Reads VmHWM from a /proc/PID/status file kept open and raises *peak
// (bytes) to it; safe from any thread. A process whose memory is already
// gone (a zombie) has no such figure, and *peak is left as it is. Returns
// false, with errno set, only when the file cannot be read.
bool ReadResidentPeak(int status_fd, std::atomic<uint64_t>* peak);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_RESIDENT_PEAK_H
