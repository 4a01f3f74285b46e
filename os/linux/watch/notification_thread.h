// The threads that answer the child's watched calls.
//
// A call stopped by the memory watch waits for its answer, so answers come
// from threads of the layer's own that block in the listener's receive:
// no poll over the listener, whose cost grows with every call waiting at
// once (one per thread of the child), and nothing for the runner's wait to
// do but watch for the child's end and for a limit crossed. There are two,
// taking turns (received_calls.h), so that one waits in the receive while
// the other answers: a call not yet received fails with EINTR when a
// signal of the child's lands on it.
//
// The thread is started before the child is created, while the runner's
// creating thread is about to be suspended until the child's execve(): it
// receives the listener from the child and answers the launch's own calls,
// its execve() among them, which the filter stops like any other.
#ifndef ZORVIK_PLATFORM_WATCH_NOTIFICATION_THREAD_H
#define ZORVIK_PLATFORM_WATCH_NOTIFICATION_THREAD_H

namespace platform {

struct MemoryWatch;
struct MemoryWatchRequest;

// The signal by which the runner interrupts the thread's receive; the
// thread puts a handler of its own on it.
int AnsweringThreadSignal();

// Runner, before the child is cloned: starts the thread that will receive
// the listener through `request` and answer the calls of the child being
// created. Does nothing where no watch can run (no channel). The thread
// takes no signal of the runner's. The same signal sent from outside this
// process is handed to `from_outside` (async-signal-safe), as a request to
// stop. Returns false with errno set when it cannot be started.
bool StartNotificationThread(MemoryWatch* watch, MemoryWatchRequest* request,
                             void (*from_outside)(int));

// Runner, once the child has started its program or failed to: waits for
// the thread to have received the listener, if the child sent one, and
// puts it in watch->listener. Returns false with errno set when the child
// installed the filter but its listener could not be received; the child
// has then been killed. After this, `request` is no longer used.
bool AwaitListener(MemoryWatch* watch);

// Runner, once the child's program runs and `watch` holds its files: the
// thread answers the calls of the child's program, which wait until then.
void LaunchDone(MemoryWatch* watch);

// A descriptor that becomes readable once an answered call has found the
// child's peak past its memory limit, or has let go on a call that may take
// it there (see ReadPendingGrowth); -1 without a thread or a memory limit.
// Read it to clear it.
int MemoryBreachDescriptor(const MemoryWatch* watch);

// Runner, from its own thread, once it runs ahead of the child's processes
// (under a tree, from its first reading): the answering threads take its
// policy and priority too, a real-time one where it has one. Every watched
// call of the tree waits for them, and so does, under a supervisor above,
// every watched call of that supervisor's child, another runner among
// them: answered at an ordinary priority among processes that keep every
// CPU busy, each waited a scheduler's round.
void AnswerAsPromptlyAsRunner(MemoryWatch* watch);

// Stops the thread and waits for it. A call it has received is answered
// first; calls not yet received stay with the listener for whoever answers
// next. Does nothing when no thread runs.
void StopNotificationThread(MemoryWatch* watch);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_NOTIFICATION_THREAD_H
