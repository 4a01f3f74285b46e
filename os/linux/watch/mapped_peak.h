// The heap's peak, with brk let through: a floor on the figure drawn from
// the kernel's peak of the process's mappings.
//
// brk is not stopped outside a tree: a stopped call can fail with EINTR
// under a handler without SA_RESTART, which brk never does alone, and the C
// library takes that failure for the heap's new end and writes past it. So
// a heap raised and lowered again between two readings shows in no reading
// of the figure. The kernel keeps one peak that does see it: VmPeak in
// /proc/PID/status, the most its mappings have held at once (committed or
// not), for as long as the memory lasts (an execve starts it afresh).
//
// At the moment of that peak the figure was at least the peak less the
// mapped pages it never counts (files, shared memory, mappings without
// write access: the mappings' size less statm's data field) and less the
// thread stacks' unused pages. Those never counted pages only grow between
// readings but for the calls the filter stops that may take some away
// (munmap, a fixed mmap, mprotect, mremap, shmdt, ...): each says how many
// at most (`peak_slack`, memory_filter.h), and counts against every
// reading until its thread is known to be done with it. The thread stacks'
// unused pages are at most their whole counted pages, which likewise fall
// only through such calls. So at a reading that finds the peak risen since
// the last, the figure was at least, at some moment in between:
//
//   VmPeak - (mapped - data) - (thread stacks whole) - (slack of the calls
//   that may have landed since the last reading)
//
// read in that order (the peak first). It is a floor, never above what the
// child held; it is lower than the heap's true peak by what the calls in
// flight might have taken away, and is not drawn where one of them could
// take away anything (an execve among them).
//
// brk itself takes away only heap, which counts, unless the heap's range
// holds other mappings: a watched call that lays one there (mprotect, a
// fixed mmap, a hole left by munmap that anything may fill), or PR_SET_MM
// moving the heap's bounds, ends the floor for that memory.
#ifndef ZORVIK_PLATFORM_WATCH_MAPPED_PEAK_H
#define ZORVIK_PLATFORM_WATCH_MAPPED_PEAK_H

#include <stdint.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

namespace platform {

struct MappedPeak {
  // Held over a reading, and by the answering thread as it notes a call.
  std::mutex lock;
  // VmPeak at the last reading that showed one, in bytes; 0 while none
  // has since the memory began.
  uint64_t last_peak = 0;
  // Calls let go on whose thread may not be done with them, and the slack
  // of those done since the last reading.
  struct InFlight {
    pid_t thread;
    long number;  // the call's
    uint64_t slack;
  };
  std::vector<InFlight> in_flight;
  uint64_t slack_done = 0;
  // The heap's range may hold pages brk takes away uncounted.
  bool heap_unsure = false;
};

// Answering thread, at every call of `thread` in the memory: its calls
// before this one are done.
void NoteNextCall(MappedPeak* peak, pid_t thread);

// Answering thread, before call `number` of `thread`, with this slack,
// goes on.
void NoteCallInFlight(MappedPeak* peak, pid_t thread, long number, uint64_t slack);

// Answering thread, before a call that may lay mappings in the heap's
// range [heap_start, heap_end) goes on: [start, end) is the range it
// touches.
void NoteCallNearHeap(MappedPeak* peak, uint64_t start, uint64_t end, uint64_t heap_start,
                      uint64_t heap_end);

// At a reading, with `lock` held: the status's VmPeak, then the mappings'
// size, statm's data field and the thread stacks' whole pages read after
// it (bytes). Returns the floor on the figure since the last reading, 0
// when there is none. A call whose thread has left it counts for this
// reading, and no further.
uint64_t FloorAtReading(MappedPeak* peak, uint64_t mapped_peak, uint64_t mapped, uint64_t data,
                        uint64_t stacks_whole);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_MAPPED_PEAK_H
