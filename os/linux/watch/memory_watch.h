// Exact peak committed memory for a child on Linux.
//
// The kernel keeps no peak of a process's committed memory (data + stack,
// field 6 of /proc/PID/statm), and the figure is gone once the process has
// exited, so sampling alone misses both the figure at exit and any spike
// between two samples. The figure only changes through a few system calls
// (see memory_filter.h), so a seccomp filter installed in the child before
// its program starts stops the child at each of them; a thread of the
// runner's reads the figure before every call that could lower it, then
// lets the call go on unchanged. Calls that raise the figure are stopped
// too, so that no two of them, made by different threads of the child, are
// ever under way at once around a reading: see answers.cpp.
//
// The filter's listener is created in the child and sent to that thread,
// started before the child is created, over a socket pair; the child keeps
// no copy. Where seccomp is not available, nothing is watched and the
// figure comes from sampling alone.
#ifndef ZORVIK_PLATFORM_WATCH_MEMORY_WATCH_H
#define ZORVIK_PLATFORM_WATCH_MEMORY_WATCH_H

#include <linux/seccomp.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "calls_under_way.h"
#include "listener.h"
#include "mapped_peak.h"
#include "meter.h"
#include "received_calls.h"
#include "runner_guard.h"

namespace platform {

struct NotificationThread;
struct ProcessTree;
struct TaskCount;

// What the runner knows of one watched child: where its figures are read,
// the listener its watched calls come to, and the figures read so far.
// Used both by the runner's own thread (its samples, its wait) and by the
// thread that answers the child's calls; its parts are grouped by who
// writes them.
struct MemoryWatch {
  // Set by the runner before the child's program runs, then only read.
  uint64_t memory_limit = 0;  // bytes; 0: none
  // Under a tree (process_tree.h), the child with all it starts, whose sum
  // the memory limit is on.
  ProcessTree* tree = nullptr;
  // The runner's ids, as the filter guards them; set before the child is
  // created.
  RunnerIds runner;
  // Under a task limit (task_count.h), the tree's tasks; set likewise.
  TaskCount* tasks = nullptr;

  // Set by the runner once the child's program has started (see
  // LaunchDone), before the answering thread reads any of it: where the
  // child's figures are read, and where its watched calls come.
  Meter meter;
  int status_fd = -1;  // /proc/PID/status: the peak of its resident set
  int listener = -1;
  // Where the answers to its calls go: the kernel, through `listener`.
  ListenerAnswers kernel_answers{&listener};
  Answers* answers = &kernel_answers;
  // The filter keeps a caller waiting for its answer through any signal
  // but a fatal one, once the call is taken (Linux 5.19 on).
  bool killable_waits = false;
  NotificationThread* notifications = nullptr;  // answers the listener's calls

  // Figures both threads read and keep.
  std::atomic<uint64_t> peak_committed{0};  // bytes
  // How much of the peak is thread stacks, counted by use (bytes).
  std::atomic<uint64_t> stacks_at_peak{0};
  std::atomic<uint64_t> committed{0};  // bytes, at the latest reading
  std::atomic<uint64_t> resident{0};   // bytes, at the latest reading
  // The peak of its resident set (resident_peak.h); 0 until first read.
  std::atomic<uint64_t> resident_peak{0};
  // For a death that comes with no reading (see resident_peak.h), in
  // bytes: the most resident pages of files and shared memory a reading
  // of its program found, and the committed memory with thread stacks
  // whole at the latest reading; 0 before the first reading of its
  // program's memory.
  std::atomic<uint64_t> resident_shared{0};
  std::atomic<uint64_t> committed_whole{0};
  // Outside a tree, where brk goes unstopped: the floor its peak leaves in
  // the kernel's peak of the mappings (mapped_peak.h).
  MappedPeak mapped_peak;

  // Hand-offs between the threads.
  // The calls received and not yet answered, shared by the answering
  // threads (received_calls.h).
  ReceivedCalls received;
  // Set when the answering thread is to stop: it waits for nothing more.
  std::atomic<bool> stopping{false};
  // A call that may have taken the figure past the limit was let go on from
  // this figure: set by the answering thread, read again by the runner's.
  std::atomic<bool> growth_pending{false};
  std::atomic<uint64_t> growth_before{0};
  // Likewise for a call of another process of the tree (process_tree.h).
  std::atomic<bool> tree_growth_pending{false};
  // A watched call held unanswered while a breach is acted on; set by the
  // answering thread, let go by the runner.
  std::mutex held_call_lock;
  bool holding_call = false;
  seccomp_notif held_call = {};

  // The answering thread's own.
  struct Answering {
    // The calls that change the child's mappings let go on for its threads
    // that may not have done their work yet.
    CallsUnderWay under_way;
    // Under a memory limit: the most the calls let go on since the last
    // reading can have added to the figure.
    uint64_t growth_unread = 0;
  } answering;
  // Answering thread: where the child's heap starts (0: to be read).
  uint64_t heap_start = 0;
};

// Answering thread: answers a call the filter stopped, reading the figure
// first where the call may lower it. Under a memory limit, when the call
// may take the figure past it, leaves a reading after the call to
// ReadPendingGrowth; once the figure read is past the limit, the next call
// is held unanswered (see LetHeldCallGoOn) while the runner acts on the
// breach.
void AnswerMemoryCall(MemoryWatch* watch, const seccomp_notif& call);

// Answering thread, while the child is being created: answers a call of
// the child that has not yet started its program, which runs in the
// runner's own memory (its figure is not the child's). Returns false when
// the caller is not that child, whose call is then answered as any other
// once the launch is done.
bool AnswerLaunchCall(int listener, const seccomp_notif& call);

// Runner's own thread, woken by the answering thread: when a call that may
// take the figure past the limit has been let go on, reads the figure again
// once the call has done its work. Returns whether there was such a call.
bool ReadPendingGrowth(MemoryWatch* watch);

// The peak the memory limit is on: the child's, or under a tree the sum's.
uint64_t PeakAgainstLimit(const MemoryWatch* watch);

// Runner: lets the held call go on, if any: at the hand-off, once the child
// is stopped, or when the runner waits on without stopping it.
void LetHeldCallGoOn(MemoryWatch* watch);

// Runner, once the child itself has ended: its figures are final, but the
// processes it started may still run under the filter, and without a
// listener their watched calls would fail, their exit included. While any
// is left, a small process of the runner's own answers them from then on;
// `in_answerer` is called first in that process, to undo what the runner
// set up for itself alone. Under a tree, does nothing until the tree is
// ended (EndTree), as its processes are still measured.
void ReleaseMemoryWatch(MemoryWatch* watch, void (*in_answerer)());

// Runner, once the child's program runs: opens the files its figures are
// read from. Returns false with errno set when one cannot be opened.
bool OpenWatchedChild(MemoryWatch* watch, pid_t pid);

// Runner: stops answering and closes what the watch holds.
void CloseWatchedChild(MemoryWatch* watch);

// Reads the child's committed memory now, keeping the peak. Safe to call
// from the thread that answers the child's calls and from the runner's at
// once. `live_thread`, when not 0, is a thread of the child known to be
// alive (a caller stopped by the filter), read first should the child's
// main thread have ended before the others.
bool ReadCommittedMemory(MemoryWatch* watch, pid_t live_thread = 0);

// The same, with the kernel's peak of the mappings read first: outside a
// tree, the floor the heap's peak since the last such reading leaves on
// the figure (mapped_peak.h) is kept in the peak too, and the peak of the
// resident set (resident_peak.h) read on the way.
bool ReadCommittedMemoryAndPeak(MemoryWatch* watch, pid_t live_thread = 0);

// The same at a sample, which reads the child's thread stacks first.
bool SampleCommittedMemory(MemoryWatch* watch);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_MEMORY_WATCH_H
