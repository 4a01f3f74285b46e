// One process's committed memory, read by the same rules for every process
// the watch follows: the direct child, and each member of a tree.
//
// The figure is field 6 of /proc/PID/statm (data + stack, in pages): every
// private writable mapping, touched or not, as Windows counts commit; but
// thread stacks count by the pages they use (thread_stacks.h), so that a
// threaded program reads the same wherever it runs in a tree. Once a
// process's main thread has ended, its own entry reads zeros while its other
// threads go on using the same memory: the figure is then read through one
// of them.
#ifndef ZORVIK_PLATFORM_WATCH_METER_H
#define ZORVIK_PLATFORM_WATCH_METER_H

#include <stdint.h>
#include <sys/types.h>

#include "memory_filter.h"
#include "thread_stacks.h"

namespace platform {

extern const uint64_t kPageSize;

// The figures of a statm file's text, in pages: its first, second, third
// and sixth fields (size, resident, shared: the resident pages of files and
// shared memory, data + stack). Parsed by hand: it is read
// at every watched call that may lower a figure, and sscanf() costs more
// than ten times as much. False when the text is not six numbers.
struct StatmFigures {
  uint64_t size = 0, resident = 0, shared = 0, data = 0;
};
bool ParseStatm(const char* text, StatmFigures* figures);

// What one process is read through. Its files are opened once its program
// runs; the stacks' own files when it first names a stack.
struct Meter {
  pid_t pid = 0;
  int statm_fd = -1;     // /proc/PID/statm: the figure
  int task_dir_fd = -1;  // /proc/PID/task: its threads (-1: opened when needed)
  int cmdline_fd = -1;   // /proc/PID/cmdline: read for the lock on its mappings
  ThreadStacks stacks;
  // Answering thread, under a tree, where brk is stopped: the heap's end
  // the process last asked brk for.
  uint64_t last_break = 0;
  // Answering thread: the most the call noted last can raise the figure
  // by, filling the thread stacks it touches (NoteStacksOfCall).
  uint64_t fill_growth = 0;
};

// Opens the files the figure is read from: `statm` alone, or with `all`
// its task folder and command line too, which the answers for the direct
// child use at every call. False with errno set when one cannot be opened.
bool OpenMeter(Meter* meter, pid_t pid, bool all);
void CloseMeter(Meter* meter);

// One reading, in bytes.
struct MeterReading {
  uint64_t committed = 0;    // thread stacks by use
  uint64_t resident = 0;
  uint64_t stacks_used = 0;  // of `committed`, the thread stacks' used pages
  // What a death with no reading of its own is bounded by (see
  // resident_peak.h): the resident pages that are no private memory, and
  // the committed pages with thread stacks whole.
  uint64_t resident_shared = 0;
  uint64_t committed_whole = 0;
  // Every mapping, counted or not; and the thread stacks' counted pages,
  // used or not (what they may leave out of `committed` at most).
  uint64_t mapped = 0;
  uint64_t stacks_whole = 0;
};

// Reads the figure now. Safe from the thread that answers the calls and the
// runner's at once. `live_thread`, when not 0, is a thread of the process
// known to be alive (a caller stopped by the filter), read first should its
// main thread have ended before the others. False with errno set when the
// statm file cannot be read.
bool ReadMeter(Meter* meter, pid_t live_thread, MeterReading* reading);

// Whether the process is not reaped yet: its statm file still answers (a
// zombie's does, with zeros). Until then its id is its own.
bool MeterProcessUnreaped(const Meter* meter);

// The same at a sample, which reads every thread stack first.
bool SampleMeter(Meter* meter, MeterReading* reading);

// Answering thread, at a call of `caller` (a thread of the process, or one
// sharing its memory): the thread stacks the call names, makes or fills
// (`fill_growth`).
void NoteStacksOfCall(Meter* meter, pid_t caller, const StoppedCall& described);

// Answering thread, before the call goes on: reads the thread stacks whose
// used pages it may drop. Returns whether there were any: the call may then
// lower the figure, whatever kind of call it is.
bool ReadStacksBeforeCall(Meter* meter, pid_t caller, const StoppedCall& described);

// Answering thread, at a brk() asking for `address` (stopped under a tree
// alone, see memory_filter.h): the most it can raise
// the figure by, from the break last asked for (kUnknownGrowth for the
// first, whose start is not known).
uint64_t BreakGrowth(Meter* meter, uint64_t address);

// The process's mapped and committed pages now, as the kernel counts them
// (stacks whole), without keeping them as a reading.
struct MappedPages {
  uint64_t mapped = 0;     // every mapping
  uint64_t committed = 0;  // data + stack
};
bool PeekMappedPages(const Meter* meter, MappedPages* pages);

// Returns once no call that changes the process's mappings holds or waits
// for the lock on them: reading its memory takes that lock (here, the
// start of its arguments, through /proc/PID/mem or its command line). A
// call that changes the mappings and comes after this returns waits for
// those before it.
void WaitForMappingCalls(const Meter* meter);

// After a call that may raise the figure past a limit was let go on: looks
// every few microseconds until the kernel's committed pages (statm's data
// field, read through `statm_fd`) differ from `before_pages`, or a short
// bound has passed (a call that failed, or that grew nothing, leaves the
// figure as it was). Returns whether it moved.
bool AwaitFigureMove(int statm_fd, uint64_t before_pages);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_METER_H
