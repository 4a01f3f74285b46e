// How a new child puts itself under the memory watch before its program
// starts, and hands the runner the filter's listener.
//
// The child is created vfork-style: until its execve() it runs in the
// runner's memory, on a borrowed stack, while the runner's creating thread
// is suspended. So the filter is built by the runner beforehand, installed
// by the child itself, and its listener sent over a socket pair to the
// runner's answering thread, started before the child and not suspended:
// it answers the child's own execve(), which the filter stops like any
// other. The child keeps no copy of the listener.
#ifndef ZORVIK_PLATFORM_WATCH_LAUNCH_H
#define ZORVIK_PLATFORM_WATCH_LAUNCH_H

#include <linux/filter.h>
#include <sys/types.h>

#include <atomic>

#include "memory_filter.h"
#include "runner_guard.h"

namespace platform {

// Everything the child needs to put itself under watch, prepared by the
// runner: the child runs on a borrowed stack before its execve() and must
// not allocate.
struct MemoryWatchRequest {
  sock_filter filter[kMemoryFilterCapacity];
  sock_fprog program = {};
  pid_t runner = 0;     // the child's parent, to see that it has not gone
  int channel = -1;     // the child's end of the socket pair; -1: no watch
  int runner_end = -1;  // the answering thread's end
  // Where clone() puts the child's pidfd, before the child runs: the
  // answering thread ends a child that installed the filter but could not
  // hand its listener over, whose every watched call, its exit included,
  // then fails.
  const int* child_pidfd = nullptr;
  // Set by the child once the filter is in place.
  std::atomic<bool> installed{false};
  // Set by the child: its filter keeps callers waiting through non-fatal
  // signals (see crossing_call.h).
  bool killable_waits = false;
  // Set by the child when the kernel refused it the filter: the errno,
  // EBUSY when a filter of another supervisor's already has a listener.
  int install_error = 0;
};

// Runner, before the child is cloned: makes the socket pair. Returns false
// with errno set when it cannot be made; where the watch cannot run,
// returns true with no channel.
bool PrepareMemoryWatch(MemoryWatchRequest* request, const int* child_pidfd);

// Runner, once every thread of its own has started, before the child is
// cloned: builds the filter, guarding the runner as it is now, whose ids it
// puts in `runner` for the answers (runner_guard.h); `process_starts`:
// the filter stops the calls that start a process too; `holds_break`:
// brk too (memory_filter.h). Does nothing without a
// channel. Returns false with errno set when the runner's ids cannot be
// read or the filter does not fit.
bool BuildWatchFilter(MemoryWatchRequest* request, bool process_starts, bool holds_break,
                      RunnerIds* runner);

// Child, before execve(): installs the filter and sends its listener to the
// runner, after making the child end with the runner. Returns 0, also where
// seccomp is not available, or the errno of the step that failed. Either
// way, nothing more comes on the channel.
int EnterMemoryWatch(MemoryWatchRequest* request);

// Child, when it cannot start its program: ends it. Its exit is stopped by
// the filter and answered by the answering thread, or, where the listener
// never reached that thread, fails until the thread ends the child.
[[noreturn]] void EndWatchedChild();

// Answering thread: waits for the listener the child sends. Returns it
// (close-on-exec); or -1 with errno 0 when none comes because the child
// installed no filter; or -1 with errno set when receiving was interrupted
// (EINTR) or failed, or the child installed the filter but sent nothing
// (EPROTO), and then kills the child, whose watched calls could never be
// answered.
int ReceiveListener(MemoryWatchRequest* request);

// Runner: closes the socket pair, with any listener still in it.
void CloseMemoryWatch(MemoryWatchRequest* request);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_LAUNCH_H
