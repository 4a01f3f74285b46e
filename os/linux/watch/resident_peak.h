// The peak resident set of a child: the figure `time -v` shows for one
// process, as Windows shows PeakWorkingSetSize; and what that peak tells of
// the committed memory of a child that died with no reading of its end.
//
// The peak of the child's own memory is VmHWM in /proc/PID/status, which
// lasts only as long as that memory: it is gone once the process has
// exited, and starts again from the new program's at each execve(). So it
// is read while the child runs, and the highest reading is kept.
//
// The kernel keeps its own figure past the end, in the rusage of the
// ended child (ru_maxrss): the highest of every memory the process had.
// For a child started vfork-style that includes the memory it shared with
// the runner until its execve(), the runner's own; and the rusage adds the
// children the child reaped. So the kernel's figure is the child's own only
// when it is above the runner's own peak (VmHWM of the runner, which never
// falls) and the child reaped no process that ran.
#ifndef ZORVIK_PLATFORM_RESIDENT_PEAK_H
#define ZORVIK_PLATFORM_RESIDENT_PEAK_H

#include <atomic>
#include <cstdint>

namespace platform {

struct ProcStatus;

// Reads VmHWM from a /proc/PID/status file kept open and raises *peak
// (bytes) to it; safe from any thread. A process whose memory is already
// gone (a zombie) has no such figure, and *peak is left as it is. Returns
// false, with errno set, only when the file cannot be read.
bool ReadResidentPeak(int status_fd, std::atomic<uint64_t>* peak);

// The same from a status file already read.
void KeepResidentPeak(const ProcStatus& status, std::atomic<uint64_t>* peak);

// The kernel's figure for the ended child, in bytes, from ru_maxrss of the
// rusage of a child that reaped no process that ran: the child's own when
// above `runner_peak`, the runner's own VmHWM read after the child's end;
// 0 otherwise.
uint64_t ChildsOwnResidentPeak(long ru_maxrss_kb, uint64_t runner_peak);

// The runner's own VmHWM in bytes; UINT64_MAX when it cannot be read, so
// that no figure is taken for the child's that may be the runner's.
uint64_t RunnerResidentPeak();

// A child that ends by a signal (a fault, a stack overflow, a kill) has no
// reading at its end, and its committed memory is gone with it. Committed
// memory rises by calls, which the watch sees, and without one only as the
// main thread's stack grows (and as thread stacks are used, which count by
// use): deep recursion grows it by megabytes and dies of the fault that
// ends it, with nothing read. The resident peak tells what the figure was
// at least: every private page resident at that peak was in committed
// memory then, so the figure was at least the peak less the resident
// pages of files and shared memory, `resident_shared`, the most a reading
// found. That holds as long as no such page was faulted in after the
// latest reading; it is bounded in case some were: after that reading the
// figure could rise with no call only by the stack's growth, to at most
// `committed_whole` (that reading's committed memory with thread stacks
// whole) plus `stack_limit` (the child's RLIMIT_STACK, UINT64_MAX when
// unlimited). Growth by raising calls let go on unread (without a memory
// limit) is left out of that bound: there the floor errs low. Returns the
// floor, in bytes; 0 when nothing was read.
uint64_t CommittedFloorAtDeath(uint64_t resident_peak, uint64_t resident_shared,
                               uint64_t committed_whole, uint64_t stack_limit);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_RESIDENT_PEAK_H
