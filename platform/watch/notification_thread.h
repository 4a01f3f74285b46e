// The thread that answers the child's watched calls.
//
// A call stopped by the memory watch waits for its answer, so answers come
// from a thread of the layer's own that blocks in the listener's receive:
// no poll over the listener, whose cost grows with every call waiting at
// once (one per thread of the child), and nothing for the runner's wait to
// do but watch for the child's end and for a limit crossed.
#ifndef ZORVIK_PLATFORM_NOTIFICATION_THREAD_H
#define ZORVIK_PLATFORM_NOTIFICATION_THREAD_H

namespace platform {

struct MemoryWatch;

// Starts answering the calls of `watch` when it has a listener. The
// thread takes no signal of the runner's. Returns false with errno set when
// it cannot be started.
bool StartNotificationThread(MemoryWatch* watch);

// A descriptor that becomes readable once an answered call has found the
// child's peak past its memory limit, or has let go
// on a call that may take it there (see ReadPendingGrowth); -1 without a
// thread or a memory limit. Read it to clear it.
int MemoryBreachDescriptor(const MemoryWatch* watch);

// Stops the thread and waits for it. A call it has received is answered
// first; calls not yet received stay with the listener for whoever answers
// next. Does nothing when no thread runs.
void StopNotificationThread(MemoryWatch* watch);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_NOTIFICATION_THREAD_H
