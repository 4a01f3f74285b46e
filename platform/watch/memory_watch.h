// Exact peak committed memory for a child on Linux.
//
// The kernel keeps no peak of a process's committed memory (data + stack,
// field 6 of /proc/PID/statm), and the figure is gone once the process has
// exited, so sampling alone misses both the figure at exit and any spike
// between two samples. The figure only falls through a few system calls
// (see memory_filter.h), so a seccomp filter installed in the child before
// its program starts stops the child at each of them and lets the runner
// read the figure first; the runner then lets the call go on unchanged.
// Under a memory limit, the calls that can raise the figure by much at once
// are stopped too, and the figure is read again once they are done, so that
// the breach is seen at once.
//
// The filter's listener is created in the child and sent to the runner over
// a socket pair before the child's program starts; the child keeps no copy.
// Where seccomp is not available, nothing is watched and the figure comes
// from sampling alone.
#ifndef ZORVIK_PLATFORM_MEMORY_WATCH_H
#define ZORVIK_PLATFORM_MEMORY_WATCH_H

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "memory_filter.h"

namespace platform {

struct NotificationThread;

// What the runner knows of one watched child: where its figures are read,
// the listener its watched calls come to, and the figures read so far.
// Read both by the runner's samples and by the thread that answers the
// child's calls.
struct MemoryWatch {
  pid_t pid = 0;
  int statm_fd = -1;     // /proc/PID/statm: committed memory
  int task_dir_fd = -1;  // /proc/PID/task: the child's threads
  int listener = -1;     // stops the child where its committed memory may fall
  uint64_t memory_limit = 0;  // bytes; 0: none

  std::atomic<uint64_t> peak_committed{0};  // bytes
  std::atomic<uint64_t> committed{0};       // bytes, at the latest reading
  std::atomic<uint64_t> resident{0};        // bytes, at the latest reading
  NotificationThread* notifications = nullptr;  // answers the listener's calls

  // Only the thread that answers the child's calls uses it: the heap's end
  // the child last asked brk for.
  uint64_t last_break = 0;
  // A call that may have taken the figure past the limit was let go on from
  // this figure: set by the answering thread, read again by the runner's.
  std::atomic<bool> growth_pending{false};
  std::atomic<uint64_t> growth_before{0};
  // A watched call held unanswered while a breach is acted on; set by the
  // answering thread, let go by the runner.
  std::mutex held_call_lock;
  bool holding_call = false;
  seccomp_notif held_call = {};
};

// Everything the child needs to put itself under watch, prepared by the
// runner: the child runs on a borrowed stack before its execve() and must
// not allocate.
struct MemoryWatchRequest {
  sock_filter filter[kMemoryFilterCapacity];
  sock_fprog program = {};
  // Every path the child tries to execve() is passed from this buffer,
  // which tells the runner's own start of the program apart from any other
  // execve() (see MemoryFilterSettings).
  const char* launch_path = nullptr;
  pid_t runner = 0;    // the child's parent, to see that it has not gone
  int channel = -1;    // the child's end of the socket pair; -1: no watch
  int runner_end = -1;  // the runner's end
  // Written by the child once the filter is in place: from then on it must
  // not exit normally before its program starts (see EndWatchedChild).
  bool installed = false;
};

// Runner, before the child is cloned: builds the filter for a child under
// these limits, which will start its program from launch_path. Returns
// false with errno set when the socket pair cannot be made.
bool PrepareMemoryWatch(MemoryWatchRequest* request, uint64_t memory_limit,
                        const char* launch_path);

// Child, before execve(): installs the filter, sends its listener to the
// runner and makes the child end with the runner. Returns 0, also where
// seccomp is not available, or the errno of the step that failed.
int EnterMemoryWatch(MemoryWatchRequest* request);

// Child, after EnterMemoryWatch: ends it by the one exit the filter lets
// through. Any other would be stopped for the runner, which waits for this
// very child to start its program: both would wait for ever.
[[noreturn]] void EndWatchedChild(const MemoryWatchRequest& request);

// Runner, once the child's program has started: takes the listener into
// *listener (-1 when nothing is watched) and closes the socket pair.
// Returns false with errno set when a listener was sent but cannot be
// received; the child must not run on then, as its watched calls would
// fail.
bool ReceiveMemoryWatch(MemoryWatchRequest* request, int* listener);

// Runner: closes the socket pair, with any listener still in it.
void CloseMemoryWatch(MemoryWatchRequest* request);

// Runner: takes the next call stopped by the filter, waiting for one.
// Fails with ENOENT when its caller was interrupted meanwhile (it will make
// the call again) or nothing uses the filter any more, EINTR on a signal.
bool ReceiveCall(int listener, seccomp_notif* call);

// Runner: answers a call the filter stopped. Reads the figure, lets the
// call go on, and, under a memory limit, when the call may take the figure
// past it, leaves a reading after the call to ReadPendingGrowth. Once the figure
// read is past the limit, the next call is held unanswered (see
// LetHeldCallGoOn) while the runner acts on the breach.
void AnswerMemoryCall(MemoryWatch* watch, const seccomp_notif& call);

// Runner's own thread, woken by the answering thread: when a call that may
// take the figure past the limit has been let go on, reads the figure again
// once the call has done its work. Returns whether there was such a call.
bool ReadPendingGrowth(MemoryWatch* watch);

// Runner: lets the held call go on, if any: at the hand-off, once the child
// is stopped, or when the runner waits on without stopping it.
void LetHeldCallGoOn(MemoryWatch* watch);

// Runner, once the child itself has ended: its figures are final, but the
// processes it started may still run under the filter, and without a
// listener their watched calls would fail, their exit included. While any
// is left, a small process of the runner's own answers them from then on;
// `in_answerer` is called first in that process, to undo what the runner
// set up for itself alone.
void ReleaseMemoryWatch(MemoryWatch* watch, void (*in_answerer)());

// Runner: stops answering and closes what the watch holds.
void CloseWatchedChild(MemoryWatch* watch);

// Reads the child's committed memory now, keeping the peak. Safe to call
// from the thread that answers the child's calls and from the runner's at
// once. `live_thread`, when not 0, is a thread of the child known to be
// alive (a caller stopped by the filter), read first should the child's
// main thread have ended before the others.
bool ReadCommittedMemory(MemoryWatch* watch, pid_t live_thread = 0);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_MEMORY_WATCH_H
